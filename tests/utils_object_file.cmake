# The object files' names, as the collector writes them and tuskel record counts them.
tuskel_add_test(utils_object_file_test SOURCES utils_object_file_test.cpp LIBS tuskel_utils)
