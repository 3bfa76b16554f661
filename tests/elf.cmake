# elf: the device ELF kernel-symbol reader: images built in the test, agreement with
# readelf on compiled and real objects, and the fuzz regression inputs.
tuskel_add_test(elf_tests unit
  SOURCES elf_reader_test.cpp elf_readelf_test.cpp elf_fuzz_inputs_test.cpp
  LIBS tuskel_elf)
# The objects it compares are compiled with the compiler of this build.
target_compile_definitions(elf_tests PRIVATE
  TUSKEL_FUZZ_INPUT_DIRS="${PROJECT_SOURCE_DIR}/fuzz/corpus:${PROJECT_SOURCE_DIR}/fuzz/regressions"
  TUSKEL_TEST_C_COMPILER="${CMAKE_C_COMPILER}")

# Its own executable: it replaces the array allocation functions with ones that hand out
# stale bytes.
tuskel_add_test(elf_large_arrays_tests unit
  SOURCES elf_large_arrays_test.cpp
  LIBS tuskel_elf)
