# The collector's life around the application's: the process ending while other threads
# work, entry points called after the unload, and fork.

# A library preloaded behind the collector whose destructor calls entry points after the
# collector's unload.
add_library(tuskel_lifetime_teardown MODULE hw_runtime_lifetime_teardown_lib.cpp)
target_include_directories(tuskel_lifetime_teardown PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_lifetime_teardown PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_lifetime_teardown)
add_dependencies(tuskel_e2e_artifacts tuskel_lifetime_teardown tuskel-rtdriver tuskel_simrt
                 tuskel_standins tuskel_demo_kernels)

tuskel_add_test(hw_runtime_lifetime_e2e_test SOURCES hw_runtime_lifetime_e2e_test.cpp)
target_compile_definitions(hw_runtime_lifetime_e2e_test PRIVATE
  TUSKEL_TEARDOWN_LIBRARY="$<TARGET_FILE:tuskel_lifetime_teardown>")
