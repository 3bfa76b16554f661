# Applications of other kinds over the collector: a Python program through ctypes.
tuskel_add_test(tuskel_hw_runtime_clients_e2e_test SOURCES hw_runtime_clients_e2e_test.cpp)
target_compile_definitions(tuskel_hw_runtime_clients_e2e_test PRIVATE
  TUSKEL_CTYPES_CLIENT="${CMAKE_CURRENT_SOURCE_DIR}/clients/ctypes_client.py")
add_dependencies(tuskel_e2e_artifacts tuskel tuskel_simrt tuskel_demo_kernels tuskel_standins)
