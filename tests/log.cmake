# log: the log frame and its levels.
tuskel_add_test(log_tests unit SOURCES log_test.cpp LIBS tuskel_log)
