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
