# bv_add_fuzzer(<target> <source>... [LIBS <library>...]) adds a libFuzzer target built with the
# address and undefined-behaviour sanitizers and linked with the libraries given.
function(bv_add_fuzzer target)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${arg_LIBS})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

# Fuzz runs that start from real inputs:
#   bv_fuzz_test(<target> [SEEDS <dir>...] [DICT <file>] [OPTIONS <libFuzzer option>...])
# adds the bounded run of a libFuzzer target. New inputs it finds go to a working folder in the
# build tree; the seed folders (in the tree, or made by the build) are only read.
function(bv_fuzz_test target)
  cmake_parse_arguments(arg "" "DICT" "SEEDS;OPTIONS" ${ARGN})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  file(MAKE_DIRECTORY ${work})
  set(options -max_total_time=20 -rss_limit_mb=2048 ${arg_OPTIONS})
  if(arg_DICT)
    list(APPEND options -dict=${arg_DICT})
  endif()
  add_test(NAME ${target} COMMAND ${target} ${work} ${arg_SEEDS} ${options})
endfunction()
