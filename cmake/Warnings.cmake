# The warnings every target builds with (-Wshadow too: a name that hides another is
# a mistake waiting). They are errors only where the build asks
# for it (CMAKE_COMPILE_WARNING_AS_ERROR: the dev, tsan and fuzz presets, and CI), so
# that a plain build with another compiler version is not stopped by a new warning.
function(trelv_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
endfunction()

# The program's own sources (not the tests) also warn where a conversion may change a
# value or its sign.
function(trelv_set_source_warnings target)
  trelv_set_warnings(${target})
  target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
endfunction()
