# The extra kernel argument and the result dumps, in process over a memory fake.
tuskel_add_test(tuskel_launch_unit_tests
  SOURCES launch_extra_arg_test.cpp dump_unit_test.cpp launch_fake_memory.cpp
  LIBS tuskel_core)
target_include_directories(tuskel_launch_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})
