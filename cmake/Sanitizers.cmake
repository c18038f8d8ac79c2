# AddressSanitizer and UndefinedBehaviorSanitizer for the test build.
if(TRELV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer for the tsan preset (not together with the others).
option(TRELV_TSAN "Build with ThreadSanitizer" OFF)
if(TRELV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The fuzz build: coverage for libFuzzer plus AddressSanitizer and
# UndefinedBehaviorSanitizer in every object; the fuzz targets link libFuzzer.
if(TRELV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
