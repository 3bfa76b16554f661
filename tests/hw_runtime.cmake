# hw_runtime: the ten entry points and the preloaded library as a whole, in real
# processes over the simulated runtime: registration when the runtime or the application
# gets in the way, the collector's life around the application's (the process ending while
# threads work, entry points after the unload, fork), and applications of other kinds over it (a Python
# program through ctypes, recorded with tuskel record).

# A program with no device runtime at all, for the missing-real-function case.
add_executable(tuskel_hw_runtime_no_runtime_app hw_runtime_no_runtime_app.cpp)
target_include_directories(tuskel_hw_runtime_no_runtime_app PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_no_runtime_app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_hw_runtime_no_runtime_app)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_no_runtime_app)

# Makes one chosen allocation of the collector throw, to show that no exception of
# collector work reaches the application.
add_library(tuskel_hw_runtime_throw_shim MODULE hw_runtime_throw_shim.cpp)
set_target_properties(tuskel_hw_runtime_throw_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_hw_runtime_throw_shim PRIVATE dl)
tuskel_warnings(tuskel_hw_runtime_throw_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_throw_shim)

# A library preloaded behind the collector whose destructor calls entry points after the
# collector's unload.
add_library(tuskel_hw_runtime_teardown_lib MODULE hw_runtime_lifetime_teardown_lib.cpp)
target_include_directories(tuskel_hw_runtime_teardown_lib PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_teardown_lib PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_hw_runtime_teardown_lib)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_teardown_lib)

# A runtime wrapper behind the collector: another thread synchronises while launches are
# between the collector and the runtime, or launches while a synchronisation is.
add_library(tuskel_hw_runtime_sync_during_launch_shim MODULE
            hw_runtime_sync_during_launch_shim.cpp)
target_include_directories(tuskel_hw_runtime_sync_during_launch_shim PRIVATE
                           ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_sync_during_launch_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
find_package(Threads REQUIRED)
target_link_libraries(tuskel_hw_runtime_sync_during_launch_shim PRIVATE dl Threads::Threads)
tuskel_warnings(tuskel_hw_runtime_sync_during_launch_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_sync_during_launch_shim)

# Preloaded ahead of the collector: each stream synchronisation of the application is
# made with SIGPIPE and SIGXFSZ blocked and pending, and reports whether they still are.
add_library(tuskel_hw_runtime_pending_signals_shim MODULE hw_runtime_pending_signals_shim.cpp)
target_include_directories(tuskel_hw_runtime_pending_signals_shim PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_pending_signals_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_hw_runtime_pending_signals_shim PRIVATE dl Threads::Threads)
tuskel_warnings(tuskel_hw_runtime_pending_signals_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_pending_signals_shim)
# A runtime wrapper behind the collector that behaves as real runtimes may: one handle
# for identical binaries, a null handle on success, a synchronisation held to the end.
add_library(tuskel_hw_runtime_quirky_runtime_shim MODULE hw_runtime_quirky_runtime_shim.cpp)
target_include_directories(tuskel_hw_runtime_quirky_runtime_shim PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_quirky_runtime_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_hw_runtime_quirky_runtime_shim PRIVATE dl Threads::Threads)
tuskel_warnings(tuskel_hw_runtime_quirky_runtime_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_quirky_runtime_shim)

# An application with fork handlers of its own that call the runtime, or with a thread
# inside an entry point when it exits.
add_executable(tuskel_hw_runtime_lifecycle_app hw_runtime_lifecycle_app.cpp)
target_include_directories(tuskel_hw_runtime_lifecycle_app PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tuskel_hw_runtime_lifecycle_app PRIVATE tuskel_simrt Threads::Threads)
set_target_properties(tuskel_hw_runtime_lifecycle_app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
tuskel_warnings(tuskel_hw_runtime_lifecycle_app)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_lifecycle_app)
# A runtime wrapper behind the collector that calls the runtime's own exported functions.
add_library(tuskel_hw_runtime_reentrant_shim MODULE hw_runtime_reentrant_shim.cpp)
target_include_directories(tuskel_hw_runtime_reentrant_shim PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(tuskel_hw_runtime_reentrant_shim PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(tuskel_hw_runtime_reentrant_shim PRIVATE dl Threads::Threads)
tuskel_warnings(tuskel_hw_runtime_reentrant_shim)
add_dependencies(tuskel_e2e_artifacts tuskel_hw_runtime_reentrant_shim)

tuskel_add_test(hw_runtime_e2e_tests e2e
  SOURCES hw_runtime_e2e_test.cpp hw_runtime_faults_e2e_test.cpp hw_runtime_register_e2e_test.cpp
          hw_runtime_launch_e2e_test.cpp hw_runtime_registration_faults_e2e_test.cpp
          hw_runtime_lifetime_e2e_test.cpp hw_runtime_clients_e2e_test.cpp
          hw_runtime_interleaving_e2e_test.cpp hw_runtime_signals_e2e_test.cpp
          hw_runtime_reentrance_e2e_test.cpp
  LIBS tuskel_utils)
target_compile_definitions(hw_runtime_e2e_tests PRIVATE
  TUSKEL_NO_RUNTIME_APP="$<TARGET_FILE:tuskel_hw_runtime_no_runtime_app>"
  TUSKEL_THROW_SHIM="$<TARGET_FILE:tuskel_hw_runtime_throw_shim>"
  TUSKEL_TEARDOWN_LIBRARY="$<TARGET_FILE:tuskel_hw_runtime_teardown_lib>"
  TUSKEL_SYNC_DURING_LAUNCH_SHIM="$<TARGET_FILE:tuskel_hw_runtime_sync_during_launch_shim>"
  TUSKEL_PENDING_SIGNALS_SHIM="$<TARGET_FILE:tuskel_hw_runtime_pending_signals_shim>"
  TUSKEL_QUIRKY_RUNTIME_SHIM="$<TARGET_FILE:tuskel_hw_runtime_quirky_runtime_shim>"
  TUSKEL_LIFECYCLE_APP="$<TARGET_FILE:tuskel_hw_runtime_lifecycle_app>"
  TUSKEL_REENTRANT_SHIM="$<TARGET_FILE:tuskel_hw_runtime_reentrant_shim>"
  TUSKEL_CTYPES_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/hw_runtime_ctypes_client.py")
add_dependencies(tuskel_e2e_artifacts tuskel tuskel-rtdriver tuskel_simrt tuskel_demo_kernels
                 tuskel_standins)
