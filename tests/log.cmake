# log: the log frame, its levels and the escaping of control characters in process, and
# the escaping in every line end to end through the driver under the preloaded collector.
tuskel_add_test(log_tests unit SOURCES log_test.cpp log_escaping_test.cpp LIBS tuskel_log)
tuskel_add_test(log_e2e_tests e2e SOURCES log_escaping_e2e_test.cpp)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_demo_kernels)
