# The kernel name registry, driven directly on the collector's registry part.
tuskel_add_test(tuskel_registry_test
  SOURCES registry_test.cpp launch_list_test.cpp
  LIBS tuskel_collector)
