# The data directory as the collector's own: who may own it and write to it, what stands
# at the outside programs' output paths, and how the instrumented object is read back.
tuskel_add_test(hw_collector_data_dir_unit_test SOURCES hw_collector_data_dir_unit_test.cpp
  LIBS tuskel_collector)
tuskel_add_test(hw_collector_data_dir_e2e_test SOURCES hw_collector_data_dir_e2e_test.cpp)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_demo_kernels
                 tuskel_standins)
