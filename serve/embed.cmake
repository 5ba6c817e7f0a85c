# Makes a C++ source of files' bytes, one array and its size per file, for
# the page the server carries in itself.
#
#   cmake -DOUT=<source> -DFILES="NAME=path;NAME=path" -P embed.cmake

cmake_minimum_required(VERSION 3.20)

set(text "// Made by CMake (serve/embed.cmake) from the page's files.\n#include <cstddef>\n\nnamespace serve {\n")
foreach(item IN LISTS FILES)
  string(FIND "${item}" "=" eq)
  string(SUBSTRING "${item}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${item}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 16 row)  # sixteen bytes a line
  string(REGEX REPLACE "(${row})" "\\1\n    " bytes "${bytes}")
  string(APPEND text "\n// ${path}\nextern const unsigned char ${name}[] = {\n    ${bytes}\n};\n"
         "extern const size_t ${name}_SIZE = sizeof ${name};\n")
endforeach()
string(APPEND text "\n}  // namespace serve\n")
# Written only when it changed, so that nothing is rebuilt for nothing.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${text}" @ONLY)
