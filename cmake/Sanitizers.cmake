# Sanitizer builds instrument every target. Processes that the tests start with the
# collector preloaded need the sanitizer runtime preloaded first; its path is handed to
# the tests as TUSKEL_SANITIZER_RUNTIME.
set(TUSKEL_SANITIZER_RUNTIME "")
if(TUSKEL_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  set(_runtime_name libasan.so)
elseif(TUSKEL_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(_runtime_name libtsan.so)
elseif(NOT TUSKEL_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TUSKEL_SANITIZER must be empty, address or thread")
endif()
if(DEFINED _runtime_name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime_name}
                  OUTPUT_VARIABLE TUSKEL_SANITIZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(TUSKEL_SANITIZER_RUNTIME "${TUSKEL_SANITIZER_RUNTIME}" REALPATH)
endif()
