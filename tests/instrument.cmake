# Instrumentation pipeline: device binary files, shell quoting, the tool chains, the
# instrumented binary registry and the registration entry points.

# A relocatable object and a linked executable for the linked-object query.
add_library(tuskel_instrument_fixture_object OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/instrument_fixture.cpp)
add_executable(tuskel_instrument_fixture_exe ${CMAKE_CURRENT_SOURCE_DIR}/instrument_fixture.cpp)
target_compile_definitions(tuskel_instrument_fixture_exe PRIVATE TUSKEL_FIXTURE_MAIN)
set_target_properties(tuskel_instrument_fixture_exe PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                      ${CMAKE_CURRENT_BINARY_DIR})

tuskel_add_test(tuskel_instrument_utils_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/instrument_utils_test.cpp
  LIBS tuskel_utils)
add_dependencies(tuskel_instrument_utils_test tuskel_instrument_fixture_object
                 tuskel_instrument_fixture_exe)
target_compile_definitions(tuskel_instrument_utils_test PRIVATE
  TUSKEL_FIXTURE_OBJECT="$<TARGET_OBJECTS:tuskel_instrument_fixture_object>"
  TUSKEL_FIXTURE_EXECUTABLE="$<TARGET_FILE:tuskel_instrument_fixture_exe>")

# The linker stand-in links the object statically for the host, so it carries no
# sanitizer references.
target_compile_options(tuskel_instrument_fixture_object PRIVATE -fno-sanitize=all)

tuskel_add_test(tuskel_instrument_chain_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/instrument_chain_test.cpp
  LIBS tuskel_collector)
add_dependencies(tuskel_instrument_chain_test tuskel_instrument_fixture_object
                 tuskel_instrument_fixture_exe)
target_compile_definitions(tuskel_instrument_chain_test PRIVATE
  TUSKEL_FIXTURE_OBJECT="$<TARGET_OBJECTS:tuskel_instrument_fixture_object>"
  TUSKEL_FIXTURE_EXECUTABLE="$<TARGET_FILE:tuskel_instrument_fixture_exe>")

tuskel_add_test(tuskel_instrument_e2e_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/instrument_e2e_test.cpp)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_demo_kernels
                 tuskel_standins)
