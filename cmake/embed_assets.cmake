# Script mode: compresses each page file with Brotli and writes the sorted
# asset table as a C++ source.
#   -DMANIFEST=<file of "table path|file path" lines> -DOUTPUT=<.cpp>
#   -DBROTLI=<brotli tool> -DWORK=<folder for the compressed files>
#   -DSERVICE_HOST=<host name written where scripts and pages say @QUORVELLA_SERVICE_HOST@>
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${MANIFEST}" entries)
list(SORT entries)
file(MAKE_DIRECTORY "${WORK}")

set(arrays "")
set(rows "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} table_path)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 source)
  set(packed "${WORK}/${index}.br")
  # Pages and scripts name the built-in service host; fonts and pictures pass as they are.
  if(source MATCHES "\\.(html|js|css)$")
    file(READ "${source}" text)
    string(REPLACE "@QUORVELLA_SERVICE_HOST@" "${SERVICE_HOST}" text "${text}")
    set(source "${WORK}/${index}.page")
    file(WRITE "${source}" "${text}")
  endif()
  execute_process(
    COMMAND "${BROTLI}" --force --quality=11 --output=${packed} ${source}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${source}")
  endif()
  file(SIZE "${packed}" size)
  file(READ "${packed}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "alignas(8) const std::uint8_t asset_${index}[] = {\n${hex}\n};\n")
  string(APPEND rows "    {\"${table_path}\", asset_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from dist/ by cmake/embed_assets.cmake. Do not edit.
#include <cstdint>

#include \"app_context/assets.h\"

namespace qv {
namespace {

${arrays}
const EmbeddedAsset table[] = {
${rows}};

}  // namespace

const std::span<const EmbeddedAsset> EMBEDDED_ASSETS{table};

}  // namespace qv
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
