# Control characters in names and paths are escaped in every log line: end to end
# through the driver under the preloaded collector, and the escaping rule in process.
tuskel_add_test(log_escaping_test SOURCES log_escaping_test.cpp LIBS tuskel_log)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_demo_kernels)
