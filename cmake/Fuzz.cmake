# The fuzz build (TULVIK_BUILD_FUZZ): clang's libFuzzer targets in fuzz/. Everything in this build is
# compiled with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage instrumentation,
# so that the fuzzer is guided by the coverage of the libraries it drives; only the targets themselves
# link libFuzzer's runtime (fuzz/CMakeLists.txt). Use it in a build folder of its own (scripts/fuzz).
if(TULVIK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TULVIK_BUILD_FUZZ needs clang (libFuzzer): use CMAKE_CXX_COMPILER=clang++-14")
  endif()
  add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
