# The extra kernel argument and the result dumps, in process over a memory fake.
tuskel_add_test(tuskel_launch_unit_tests
  SOURCES launch_extra_arg_test.cpp dump_unit_test.cpp launch_fake_memory.cpp
  LIBS tuskel_collector)
target_include_directories(tuskel_launch_unit_tests PRIVATE ${PROJECT_SOURCE_DIR})

# Launches, synchronisations and result files end to end: the driver application under
# the preloaded collector over the simulated runtime.
tuskel_add_test(tuskel_launch_e2e_tests
  SOURCES launch_e2e_test.cpp launch_filters_e2e_test.cpp dump_e2e_test.cpp
          launch_e2e_support.cpp)
target_include_directories(tuskel_launch_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_standins
                 tuskel_demo_kernels)
