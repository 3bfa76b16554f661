# Registration when the runtime refuses an unregistration, and when the application
# ignores SIGCHLD: the driver under the preloaded collector over the simulated runtime.
tuskel_add_test(registration_faults_e2e_test SOURCES registration_faults_e2e_test.cpp)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_standins
                 tuskel_demo_kernels)
