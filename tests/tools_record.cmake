# tuskel record over real processes: the summary of what a run wrote.
tuskel_add_test(tools_record_summary_test SOURCES tools_record_summary_test.cpp)
