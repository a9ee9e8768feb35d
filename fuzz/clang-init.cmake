# Initial cache for a libFuzzer build (cmake -C fuzz/clang-init.cmake): clang, sanitizers,
# coverage instrumentation of every library.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(STREAMHOP_FUZZ ON CACHE BOOL "")
set(STREAMHOP_SANITIZE ON CACHE BOOL "")
# clang 14 reports concepts as 201907 while libstdc++ 12 gates std::expected on 202002; the
# parts std::expected uses work in clang 14.
set(CMAKE_CXX_FLAGS "-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined -Wno-builtin-macro-redefined"
    CACHE STRING "")
set(CMAKE_C_FLAGS "-fsanitize=fuzzer-no-link" CACHE STRING "")
