# support: the test helpers themselves (processes, the runtime's report, the log level
# guard, the memory fake).
tuskel_add_test(support_tests unit
  SOURCES support_test.cpp support/fake_device_memory.cpp
  LIBS tuskel_log tuskel_rt_interface)

# The helper that runs the build's programs as another user, over the real programs.
tuskel_add_test(support_e2e_tests e2e SOURCES support_other_user_e2e_test.cpp)
add_dependencies(tuskel_e2e_artifacts tuskel tuskel-demo tuskel_demo_kernels tuskel_standins)
