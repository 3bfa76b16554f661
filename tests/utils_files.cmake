# The one file writer and the files it leaves: sparse, complete or absent, under any name
# the file system accepts, whatever limit, signal or cancellation meets the writing
# process; and the application's own output, untouched by the collector.

tuskel_add_test(utils_files_unit_test SOURCES utils_files_unit_test.cpp LIBS tuskel_utils)

find_package(Threads REQUIRED)

# An application whose thread is cancelled while it synchronises, so while its results are
# written: it goes on and exits normally.
add_executable(tuskel_files_cancel_app files_cancel_app.cpp)
target_include_directories(tuskel_files_cancel_app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tuskel_files_cancel_app PRIVATE tuskel_simrt Threads::Threads)
set_target_properties(tuskel_files_cancel_app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  BUILD_RPATH "${PROJECT_BINARY_DIR}/lib")
tuskel_warnings(tuskel_files_cancel_app)
add_dependencies(tuskel_e2e_artifacts tuskel_files_cancel_app)

# Preloaded ahead of the collector, makes every open with O_TMPFILE fail as on a file
# system that has no unnamed files.
add_library(tuskel_files_no_tmpfile_shim MODULE files_no_tmpfile_shim.cpp)
set_target_properties(tuskel_files_no_tmpfile_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_files_no_tmpfile_shim PRIVATE dl)
tuskel_warnings(tuskel_files_no_tmpfile_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_files_no_tmpfile_shim)

tuskel_add_test(utils_files_e2e_test SOURCES utils_files_e2e_test.cpp)
target_compile_definitions(utils_files_e2e_test PRIVATE
  TUSKEL_CANCEL_APP="$<TARGET_FILE:tuskel_files_cancel_app>"
  TUSKEL_NO_TMPFILE_SHIM="$<TARGET_FILE:tuskel_files_no_tmpfile_shim>")
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel-demo tuskel_simrt
                 tuskel_demo_kernels tuskel_standins)
