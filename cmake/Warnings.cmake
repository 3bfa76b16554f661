# Warning flags shared by every target of the project.
function(tuskel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-qual -Wundef)
  if(TUSKEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# C sources (fixture kernels) get the plain set.
function(tuskel_c_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TUSKEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
