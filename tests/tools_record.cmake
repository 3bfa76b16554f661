# tuskel record over real processes: the summary of what a run wrote, the launch filters
# it passes on, the data directories it accepts and makes, and a job of many processes
# under an MPI launcher.
tuskel_add_test(tools_record_summary_test SOURCES tools_record_summary_test.cpp)
tuskel_add_test(tools_record_data_dir_test SOURCES tools_record_data_dir_test.cpp)
tuskel_add_test(tools_record_filters_test SOURCES tools_record_filters_test.cpp)
# Runs under mpirun when it is installed, and says so when it is not.
tuskel_add_test(tools_mpi_e2e_test SOURCES tools_mpi_e2e_test.cpp)
