# Warnings are errors on every toolchain (C and C++ only: windres takes none of these flags).
add_library(bv_warnings INTERFACE)
target_compile_options(bv_warnings INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;-Wshadow;-Wformat=2;-Wno-format-nonliteral;-Werror>")
