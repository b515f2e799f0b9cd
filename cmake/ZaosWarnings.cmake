# Project-wide warning and sanitizer settings.
option(ZAOS_WERROR "Treat warnings as errors" OFF)
option(ZAOS_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZAOS_FUZZ "Instrument for libFuzzer and build the fuzz programs (clang only)" OFF)
option(ZAOS_TSAN "Build with ThreadSanitizer; only the threaded suites are tests (target zaos_tsan_tests)" OFF)
set(ZAOS_TSAN_SUITES zaos/os/tests zaos/net/tests api/client/tests api/server/source/tests
    platform/soem/tests CACHE STRING "Test folders built and run under ThreadSanitizer")

if(ZAOS_TSAN AND (ZAOS_SANITIZE OR ZAOS_FUZZ))
  message(FATAL_ERROR "ZAOS_TSAN cannot be combined with ZAOS_SANITIZE or ZAOS_FUZZ")
endif()

# Debug sections are written compressed: lossless (gdb and the sanitizers' symbolizer read them)
# and about a third smaller on disk, which the sanitizer builds' test programs need most.
add_compile_options(-gz)
add_link_options(-gz)

if(ZAOS_FUZZ)
  # A UBSan report stops the fuzzer at the input that caused it, like an ASan report.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(ZAOS_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ZAOS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Applies our warning set to one of our own targets (generated protobuf code is exempt).
function(zaos_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ZAOS_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
