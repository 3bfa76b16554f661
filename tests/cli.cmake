# The tuskel command: its pieces in-process, report on hand-made data directories,
# record and kernels over real processes, and the installed and packaged copies.
add_dependencies(tuskel_e2e_artifacts tuskel)

tuskel_add_test(tuskel_cli_unit_test SOURCES cli_unit_test.cpp LIBS tuskel_cli)
tuskel_add_test(tuskel_cli_report_test SOURCES cli_report_test.cpp)
tuskel_add_test(tuskel_cli_record_test SOURCES cli_record_test.cpp)
tuskel_add_test(tuskel_cli_kernels_test SOURCES cli_kernels_test.cpp LIBS tuskel_cli)
# Install and package the whole build tree; slower, one test each.
tuskel_add_test(tuskel_cli_install_test SOURCES cli_install_test.cpp)
target_compile_definitions(tuskel_cli_install_test PRIVATE
  TUSKEL_CMAKE_COMMAND="${CMAKE_COMMAND}" TUSKEL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
  TUSKEL_VERSION="${PROJECT_VERSION}")
