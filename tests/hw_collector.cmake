# hw_collector: the collector object in process (configuration, instrumentation through
# the stand-ins, the instrumented binary registry, the extra argument and the dumps over a
# memory fake, destruction, the data directory's check), and its configuration, dumps,
# data directories and the rewriter's flags end to end.
tuskel_add_test(hw_collector_tests unit
  SOURCES hw_collector_config_test.cpp hw_collector_instrument_test.cpp
          hw_collector_registry_test.cpp hw_collector_extra_arg_test.cpp
          hw_collector_dump_test.cpp hw_collector_destruction_test.cpp
          hw_collector_data_dir_test.cpp
          support/fake_device_memory.cpp support/deletions.cpp
  LIBS tuskel_collector)
# The instrumentation runs the stand-in rewriter and linker, and links the fixtures.
add_dependencies(hw_collector_tests tuskel_standins tuskel_utils_object_fixture
                 tuskel_utils_fixture_exe)
target_compile_definitions(hw_collector_tests PRIVATE
  TUSKEL_FIXTURE_OBJECT="$<TARGET_OBJECTS:tuskel_utils_object_fixture>"
  TUSKEL_FIXTURE_EXECUTABLE="$<TARGET_FILE:tuskel_utils_fixture_exe>")

# A runtime wrapper behind the collector that holds a dump inside its copy while another
# thread launches and synchronises another stream.
add_library(tuskel_hw_collector_held_copy_shim MODULE hw_collector_held_copy_shim.cpp)
target_include_directories(tuskel_hw_collector_held_copy_shim PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_collector_held_copy_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
find_package(Threads REQUIRED)
target_link_libraries(tuskel_hw_collector_held_copy_shim PRIVATE dl Threads::Threads)
tuskel_warnings(tuskel_hw_collector_held_copy_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_collector_held_copy_shim)

tuskel_add_test(hw_collector_e2e_tests e2e
  SOURCES hw_collector_config_e2e_test.cpp hw_collector_dump_e2e_test.cpp
          hw_collector_data_dir_e2e_test.cpp hw_collector_rewriter_flags_e2e_test.cpp
          hw_collector_launch_filters_e2e_test.cpp hw_collector_summed_e2e_test.cpp
          hw_collector_manifest_e2e_test.cpp support/summed.cpp
  LIBS tuskel_utils)
target_compile_definitions(hw_collector_e2e_tests PRIVATE
  TUSKEL_HELD_COPY_SHIM="$<TARGET_FILE:tuskel_hw_collector_held_copy_shim>"
  TUSKEL_SYNC_DURING_LAUNCH_SHIM="$<TARGET_FILE:tuskel_hw_runtime_sync_during_launch_shim>"
  TUSKEL_VERSION="${PROJECT_VERSION}")
