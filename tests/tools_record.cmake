# tuskel record over real processes: the summary of what a run wrote, the launch filters
# it passes on, and the data directories it accepts and makes.
tuskel_add_test(tools_record_summary_test SOURCES tools_record_summary_test.cpp)
tuskel_add_test(tools_record_data_dir_test SOURCES tools_record_data_dir_test.cpp)
tuskel_add_test(tools_record_filters_test SOURCES tools_record_filters_test.cpp)
