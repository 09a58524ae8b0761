# Our own targets build warning-clean; third-party headers come in as system includes.
# The fuzzing build uses another compiler whose extra warnings must not stop it.
function(vostel_warnings target)
  if(VOSTEL_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
  endif()
endfunction()
