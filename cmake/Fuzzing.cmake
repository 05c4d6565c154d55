# The libFuzzer build of fuzz/ (scripts/fuzz): clang, every object instrumented for
# coverage, the agent's modules linked into one binary per target. The agent itself
# and its tests are built with g++; this build is for fuzzing only.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KELVARA_FUZZ needs clang 16 or later (clang++-16 in Debian 12), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)

# libstdc++ 12 declares std::expected only when the compiler announces the C++20
# concepts level, __cpp_concepts >= 202002L. Clang 16 implements what <expected> needs
# of it (conditionally trivial special members, P0848) but still announces 201907L, so
# without this the agent's Result type does not exist under clang. Announcing the level
# here, in the fuzz build alone, is the whole workaround; g++ announces it by itself.
add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
