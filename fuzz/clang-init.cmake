# Initial cache for a libFuzzer build (cmake -C fuzz/clang-init.cmake): clang, sanitizers,
# coverage instrumentation of every library.
# clang 16: std::expected needs conditionally trivial special members, which clang 14 lacks.
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")
set(STREAMHOP_FUZZ ON CACHE BOOL "")
set(STREAMHOP_SANITIZE ON CACHE BOOL "")
# clang 16 still reports concepts as 201907 while libstdc++ 12 gates std::expected on 202002;
# what std::expected uses is there.
set(CMAKE_CXX_FLAGS "-fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined"
    CACHE STRING "")
set(CMAKE_C_FLAGS "-fsanitize=fuzzer-no-link" CACHE STRING "")
