# utils: device binary files, the linked-object query, shell quoting, the bounds-checked
# functions, the result files' and the object files' names, and the one file writer, in
# process and end to end (files complete or absent whatever meets the writing process,
# sparse on disk, under any name the file system accepts; the application's own output
# untouched).

# A relocatable object and a linked executable for the linked-object query.
add_library(tuskel_utils_object_fixture OBJECT utils_object_fixture.cpp)
# The linker stand-in links the object statically for the host, so it carries no
# sanitizer references, and it is machine code, never the bitcode of a link-time
# optimisation that only the compiler's own linker plugin could read.
target_compile_options(tuskel_utils_object_fixture PRIVATE -fno-sanitize=all)
set_target_properties(tuskel_utils_object_fixture PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
add_executable(tuskel_utils_fixture_exe utils_object_fixture.cpp)
target_compile_definitions(tuskel_utils_fixture_exe PRIVATE TUSKEL_FIXTURE_MAIN)
set_target_properties(tuskel_utils_fixture_exe PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

tuskel_add_test(utils_tests unit
  SOURCES utils_files_test.cpp utils_shell_quote_test.cpp utils_secure_c_test.cpp
          utils_result_file_test.cpp utils_object_file_test.cpp utils_file_writer_test.cpp
          utils_collector_env_test.cpp utils_zero_scan_test.cpp utils_json_text_test.cpp
  LIBS tuskel_utils)
# The variables' documentation: the README and the manual page written from their table.
add_dependencies(utils_tests tuskel_utils_object_fixture tuskel_utils_fixture_exe tuskel_docs)
target_compile_definitions(utils_tests PRIVATE
  TUSKEL_FIXTURE_OBJECT="$<TARGET_OBJECTS:tuskel_utils_object_fixture>"
  TUSKEL_FIXTURE_EXECUTABLE="$<TARGET_FILE:tuskel_utils_fixture_exe>"
  TUSKEL_README="${PROJECT_SOURCE_DIR}/README.md")

find_package(Threads REQUIRED)

# An application whose thread is cancelled while it synchronises, so while its results are
# written: it goes on and exits normally.
add_executable(tuskel_utils_file_writer_cancel_app utils_file_writer_cancel_app.cpp)
target_include_directories(tuskel_utils_file_writer_cancel_app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tuskel_utils_file_writer_cancel_app PRIVATE tuskel_simrt Threads::Threads)
set_target_properties(tuskel_utils_file_writer_cancel_app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  BUILD_RPATH "${PROJECT_BINARY_DIR}/lib")
tuskel_warnings(tuskel_utils_file_writer_cancel_app)
add_dependencies(tuskel_e2e_artifacts tuskel_utils_file_writer_cancel_app)

# Preloaded ahead of the collector, makes every open with O_TMPFILE fail as on a file
# system that has no unnamed files.
add_library(tuskel_utils_no_tmpfile_shim MODULE utils_no_tmpfile_shim.cpp)
set_target_properties(tuskel_utils_no_tmpfile_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_utils_no_tmpfile_shim PRIVATE dl)
tuskel_warnings(tuskel_utils_no_tmpfile_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_utils_no_tmpfile_shim)

tuskel_add_test(utils_e2e_tests e2e SOURCES utils_file_writer_e2e_test.cpp)
target_compile_definitions(utils_e2e_tests PRIVATE
  TUSKEL_CANCEL_APP="$<TARGET_FILE:tuskel_utils_file_writer_cancel_app>"
  TUSKEL_NO_TMPFILE_SHIM="$<TARGET_FILE:tuskel_utils_no_tmpfile_shim>")
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel-demo tuskel_simrt
                 tuskel_demo_kernels tuskel_standins)
