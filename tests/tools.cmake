# tools: the tuskel command, its pieces in process, report on hand-made data directories,
# record and kernels over real processes, and the installed and packaged copies.
add_dependencies(tuskel_e2e_artifacts tuskel)

tuskel_add_test(tools_tests unit SOURCES tools_output_pattern_test.cpp LIBS tuskel_cli)

tuskel_add_test(tools_e2e_tests e2e
  SOURCES tools_record_test.cpp tools_report_test.cpp tools_kernels_test.cpp
          tools_install_test.cpp
  LIBS tuskel_cli)
# Install and package the whole build tree.
target_compile_definitions(tools_e2e_tests PRIVATE
  TUSKEL_CMAKE_COMMAND="${CMAKE_COMMAND}" TUSKEL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
  TUSKEL_VERSION="${PROJECT_VERSION}")
