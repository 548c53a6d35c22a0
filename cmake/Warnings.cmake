# Warnings on for the project's own code; the sound library's header is
# included as a system header from the one file that needs it.
function(quietlark_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(QUIETLARK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
