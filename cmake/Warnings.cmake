# Warnings are errors everywhere: the dev and release presets both build with them.
function(trelv_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()
