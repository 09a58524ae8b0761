# Our own targets build warning-clean; third-party headers come in as system includes.
function(vostel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
endfunction()
