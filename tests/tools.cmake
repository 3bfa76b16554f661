# tools: the tuskel command, its pieces in process; report, diff and the SQLite export on
# hand-made data directories (sparse result files, several runs, the HTML page, hostile
# inputs); record and kernels over real processes (the summary of what a run wrote, the
# launch filters, the data directories it accepts and makes, a job of many processes under
# an MPI launcher, which runs when mpirun is installed and says so when it is not); and
# the installed and packaged copies.
find_package(SQLite3 REQUIRED)
add_dependencies(tuskel_e2e_artifacts tuskel)

# A program that logs every signal it receives, for the signals of tuskel record.
add_executable(tuskel_tools_signal_counter tools_record_signal_counter.cpp)
set_target_properties(tuskel_tools_signal_counter PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_tools_signal_counter)
add_dependencies(tuskel_e2e_artifacts tuskel_tools_signal_counter)

tuskel_add_test(tools_tests unit SOURCES tools_output_pattern_test.cpp tools_report_read_test.cpp
  tools_manifest_test.cpp
  LIBS tuskel_cli)

tuskel_add_test(tools_e2e_tests e2e
  SOURCES tools_record_test.cpp tools_record_summary_test.cpp tools_record_filters_test.cpp
          tools_record_data_dir_test.cpp tools_record_mpi_test.cpp
          tools_record_signals_test.cpp tools_record_ranks_test.cpp tools_record_slurm_test.cpp
          tools_record_progress_test.cpp tools_report_test.cpp
          tools_report_runs_test.cpp tools_report_html_test.cpp tools_report_files_test.cpp
          tools_report_large_test.cpp tools_sqlite_test.cpp
          tools_report_processes_test.cpp tools_diff_test.cpp tools_hostile_inputs_test.cpp
          tools_kernels_test.cpp tools_install_test.cpp tools_record_processes_test.cpp
          support/summed.cpp
  LIBS tuskel_cli SQLite::SQLite3)
# Install and package the whole build tree.
target_compile_definitions(tools_e2e_tests PRIVATE
  TUSKEL_CMAKE_COMMAND="${CMAKE_COMMAND}" TUSKEL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
  TUSKEL_VERSION="${PROJECT_VERSION}" TUSKEL_README="${PROJECT_SOURCE_DIR}/README.md"
  TUSKEL_SIGNAL_COUNTER="$<TARGET_FILE:tuskel_tools_signal_counter>"
  TUSKEL_SLURM_CLUSTER_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/tools_record_slurm_cluster.sh")
