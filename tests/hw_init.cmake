# hw_init: the library's unload function, in real processes.
tuskel_add_test(hw_init_e2e_tests e2e SOURCES hw_init_e2e_test.cpp)
