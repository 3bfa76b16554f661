# The interposition frame, the collector object and its configuration, logging, the
# bounds-checked helpers and the preloaded library's symbol hygiene.

# A program with no device runtime at all, for the missing-real-function case.
add_executable(tuskel_foundation_no_runtime_app foundation_no_runtime_app.cpp)
target_include_directories(tuskel_foundation_no_runtime_app PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_foundation_no_runtime_app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_foundation_no_runtime_app)
add_dependencies(tuskel_e2e_artifacts tuskel_foundation_no_runtime_app)

# Makes one chosen allocation of the collector throw, to show that no exception of
# collector work reaches the application.
add_library(tuskel_foundation_throw_shim MODULE foundation_throw_shim.cpp)
set_target_properties(tuskel_foundation_throw_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_foundation_throw_shim PRIVATE dl)
tuskel_warnings(tuskel_foundation_throw_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_foundation_throw_shim)

tuskel_add_test(foundation_unit_test SOURCES foundation_unit_test.cpp LIBS tuskel_collector)

tuskel_add_test(foundation_e2e_test SOURCES foundation_e2e_test.cpp)
target_compile_definitions(foundation_e2e_test PRIVATE
  TUSKEL_NO_RUNTIME_APP="$<TARGET_FILE:tuskel_foundation_no_runtime_app>"
  TUSKEL_THROW_SHIM="$<TARGET_FILE:tuskel_foundation_throw_shim>")
