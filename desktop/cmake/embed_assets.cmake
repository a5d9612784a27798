# Turns every file under ASSET_DIR into a byte array of a generated C++
# source, keyed by its absolute path inside the bundle ("/index.html").
# Run as: cmake -DASSET_DIR=<dir> -DOUT=<file.cpp> -P embed_assets.cmake
if(NOT ASSET_DIR OR NOT OUT)
  message(FATAL_ERROR "embed_assets: ASSET_DIR and OUT are required")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ASSET_DIR} ${ASSET_DIR}/*)
list(FILTER files EXCLUDE REGEX "\\.map$")
list(SORT files)

set(arrays "")
set(entries "")
set(i 0)
foreach(rel ${files})
  file(READ ${ASSET_DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  if(size EQUAL 0)
    string(APPEND arrays "alignas(16) const unsigned char a${i}[1] = {0};\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "alignas(16) const unsigned char a${i}[] = {${bytes}};\n")
  endif()
  string(APPEND entries "    {\"/${rel}\", std::span<const unsigned char>(a${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(content "// Generated from ${ASSET_DIR}; do not edit.\n#include \"shell/embedded_assets.hpp\"\n\nnamespace tessellane::shell {\nnamespace {\n${arrays}\nconst Asset kAssets[] = {\n${entries}    {\"\", {}},\n};\n}  // namespace\n\nstd::span<const Asset> embedded_assets() { return std::span<const Asset>(kAssets, ${i}); }\nstd::string_view embedded_assets_source() { return \"${ASSET_DIR}\"; }\n\n}  // namespace tessellane::shell\n")

file(WRITE ${OUT} "${content}")
