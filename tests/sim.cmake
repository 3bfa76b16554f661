# The simulated device platform, tested as real processes without the collector.
add_dependencies(tuskel_e2e_artifacts tuskel_simrt tuskel-rtdriver tuskel-demo
                 tuskel_demo_kernels tuskel_standins)
