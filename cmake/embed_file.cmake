# Turns a data file into a C++ source that defines it as a byte array:
#   cmake -DIN=<file> -DOUT=<file.cc> -DNAME=<symbol> -P embed_file.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n#include <cstddef>\nnamespace zelk {\n"
  "extern const char ${NAME}[] = {${bytes} '\\0'};\n"
  "extern const size_t ${NAME}Size = ${size};\n}  // namespace zelk\n")
file(RENAME "${OUT}.tmp" "${OUT}")
