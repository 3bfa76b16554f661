# sim: the simulated device platform, tested as real processes without the collector.
add_dependencies(tuskel_e2e_artifacts tuskel_simrt tuskel-rtdriver tuskel-demo
                 tuskel_demo_kernels tuskel_standins)

tuskel_add_test(sim_tests e2e SOURCES sim_runtime_test.cpp sim_standins_test.cpp)
