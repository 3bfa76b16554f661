# TUSKEL_BOLT_FLAGS split as the shell splits words: the splitter, and end to end through
# the driver under the preloaded collector with the stand-in rewriter's argument log.
tuskel_add_test(rewriter_flags_test SOURCES rewriter_flags_test.cpp LIBS tuskel_utils)
add_dependencies(tuskel_e2e_artifacts tuskel-rtdriver tuskel_simrt tuskel_standins
                 tuskel_demo_kernels)
