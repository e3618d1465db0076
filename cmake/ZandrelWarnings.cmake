# One place for the warning set of every target of ours.
function(zandrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -Wold-style-cast -Wcast-align -Woverloaded-virtual
                         -Wformat=2 -Wimplicit-fallthrough)
  if(ZANDREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
