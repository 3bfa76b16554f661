# utils: device binary files, the linked-object query, shell quoting, the bounds-checked
# functions and the result files' names.

# A relocatable object and a linked executable for the linked-object query.
add_library(tuskel_utils_object_fixture OBJECT utils_object_fixture.cpp)
# The linker stand-in links the object statically for the host, so it carries no
# sanitizer references.
target_compile_options(tuskel_utils_object_fixture PRIVATE -fno-sanitize=all)
add_executable(tuskel_utils_fixture_exe utils_object_fixture.cpp)
target_compile_definitions(tuskel_utils_fixture_exe PRIVATE TUSKEL_FIXTURE_MAIN)
set_target_properties(tuskel_utils_fixture_exe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

tuskel_add_test(utils_tests unit
  SOURCES utils_files_test.cpp utils_shell_quote_test.cpp utils_secure_c_test.cpp
          utils_result_file_test.cpp
  LIBS tuskel_utils)
add_dependencies(utils_tests tuskel_utils_object_fixture tuskel_utils_fixture_exe)
target_compile_definitions(utils_tests PRIVATE
  TUSKEL_FIXTURE_OBJECT="$<TARGET_OBJECTS:tuskel_utils_object_fixture>"
  TUSKEL_FIXTURE_EXECUTABLE="$<TARGET_FILE:tuskel_utils_fixture_exe>")
