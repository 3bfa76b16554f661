# support: the test helpers themselves (processes, the runtime's report, the log level
# guard, the memory fake).
tuskel_add_test(support_tests unit
  SOURCES support_test.cpp support/fake_device_memory.cpp
  LIBS tuskel_log tuskel_rt_interface)
