# Script mode: compresses each page file with Brotli and writes the sorted
# asset table as a C++ source.
#   -DMANIFEST=<file of "table path|file path" lines> -DOUTPUT=<.cpp>
#   -DBROTLI=<brotli tool> -DWORK=<folder for the compressed files>
#   -DSERVICE_HOST=<host name written where scripts and pages say @QUORVELLA_SERVICE_HOST@>
cmake_minimum_required(VERSION 3.25)

# The Base64 form of a text of hex digits (the digest of an inline script).
function(qv_base64_of_hex hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(text "")
  set(at 0)
  while(at LESS length)
    math(EXPR left "${length} - ${at}")
    if(left GREATER 6)
      set(left 6)
    endif()
    string(SUBSTRING "${hex}" ${at} ${left} group)
    # A short last group is padded with zero bytes, and "=" stands for each.
    set(padded "${group}")
    string(LENGTH "${padded}" have)
    while(have LESS 6)
      string(APPEND padded "0")
      math(EXPR have "${have} + 1")
    endwhile()
    math(EXPR value "0x${padded}")
    math(EXPR chars "(${left} * 4 + 5) / 6")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      if(chars GREATER 0)
        string(APPEND text "${char}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND text "=")
      endif()
    endforeach()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The policy of a page lists each inline script by its digest. Once the host
# is written in, a script that names it is another text, so its digest in the
# policy is replaced by the one of the text the page really carries.
function(qv_rehash_inline_scripts page before after out)
  set(text "${after}")
  set(rest_before "${before}")
  set(rest_after "${after}")
  foreach(unused RANGE 16)
    string(FIND "${rest_before}" "<script>" open_before)
    string(FIND "${rest_after}" "<script>" open_after)
    if(open_before EQUAL -1 OR open_after EQUAL -1)
      break()
    endif()
    foreach(side before after)
      math(EXPR from "${open_${side}} + 8")
      string(SUBSTRING "${rest_${side}}" ${from} -1 rest_${side})
      string(FIND "${rest_${side}}" "</script>" close)
      string(SUBSTRING "${rest_${side}}" 0 ${close} script_${side})
      string(SUBSTRING "${rest_${side}}" ${close} -1 rest_${side})
      string(SHA256 digest "${script_${side}}")
      qv_base64_of_hex("${digest}" hash_${side})
    endforeach()
    string(FIND "${text}" "'sha256-${hash_before}'" listed)
    if(listed EQUAL -1)
      message(FATAL_ERROR "${page}: the policy does not list the digest of its inline script")
    endif()
    string(REPLACE "'sha256-${hash_before}'" "'sha256-${hash_after}'" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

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
    file(READ "${source}" original)
    string(REPLACE "@QUORVELLA_SERVICE_HOST@" "${SERVICE_HOST}" text "${original}")
    if(source MATCHES "\\.html$")
      qv_rehash_inline_scripts("${table_path}" "${original}" "${text}" text)
    endif()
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
