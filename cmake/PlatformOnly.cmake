# The platform-only build (TULVIK_PLATFORM_ONLY): the libraries that need no outside SDK (support,
# platform, state, logging) and their tests, for a target such as Windows that has no build of the
# program's other libraries here. nlohmann-json and fmt are used as header-only libraries from the
# build machine's Debian packages (only their folders are put on the include path, not /usr/include),
# and GoogleTest is built for the target from Debian's sources.
find_package(Threads REQUIRED)

set(TULVIK_HEADER_ONLY_ROOT ${PROJECT_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${TULVIK_HEADER_ONLY_ROOT})
foreach(folder nlohmann fmt)
  file(CREATE_LINK /usr/include/${folder} ${TULVIK_HEADER_ONLY_ROOT}/${folder} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${TULVIK_HEADER_ONLY_ROOT})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${TULVIK_HEADER_ONLY_ROOT})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

if(TULVIK_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest, GTest::gtest_main and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
