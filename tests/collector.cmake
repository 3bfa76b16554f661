# collector: the kernel name registry and its per-stream launch lists, driven directly.
tuskel_add_test(collector_tests unit
  SOURCES collector_registry_test.cpp collector_launch_list_test.cpp
  LIBS tuskel_collector)
