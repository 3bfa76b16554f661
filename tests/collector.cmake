# collector: the kernel name registry, driven directly.
tuskel_add_test(collector_tests unit SOURCES collector_registry_test.cpp LIBS tuskel_collector)
