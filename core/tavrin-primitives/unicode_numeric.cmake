# Turns the Unicode Character Database's UnicodeData.txt into a C++ source
# holding the ranges of code points whose general category is a number
# (Nd, Nl, No), ascending and merged.
# Run as: cmake -DOUT=<file.cpp> -DDATA=<UnicodeData.txt> -P unicode_numeric.cmake
if(NOT OUT OR NOT DATA)
  message(FATAL_ERROR "unicode_numeric.cmake needs OUT and DATA")
endif()
if(NOT EXISTS "${DATA}")
  message(FATAL_ERROR "${DATA} does not exist (package unicode-data)")
endif()

# Fields: code point; name; general category; ...
file(STRINGS "${DATA}" lines REGEX "^[0-9A-F]+;[^;]*;N[dlo];")
list(LENGTH lines n)
if(n EQUAL 0)
  message(FATAL_ERROR "${DATA} lists no number")
endif()

set(body "")
set(count 0)
set(first -1)
set(last -1)
set(open_first -1)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+);([^;]*);" _ "${line}")
  math(EXPR cp "0x${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  # A block given by its two ends: "<..., First>" then "<..., Last>".
  if(name MATCHES ", First>$")
    set(open_first ${cp})
    continue()
  endif()
  set(lo ${cp})
  if(name MATCHES ", Last>$" AND open_first GREATER_EQUAL 0)
    set(lo ${open_first})
  endif()
  set(open_first -1)
  math(EXPR next "${last} + 1")
  if(first GREATER_EQUAL 0 AND lo LESS_EQUAL next)
    set(last ${cp})
  else()
    if(first GREATER_EQUAL 0)
      math(EXPR a "${first}" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR b "${last}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND body "    {${a}, ${b}},\n")
      math(EXPR count "${count} + 1")
    endif()
    set(first ${lo})
    set(last ${cp})
  endif()
endforeach()
math(EXPR a "${first}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR b "${last}" OUTPUT_FORMAT HEXADECIMAL)
string(APPEND body "    {${a}, ${b}},\n")
math(EXPR count "${count} + 1")

file(WRITE "${OUT}" "// Generated at build time from ${DATA}. Do not edit.
#include \"number_ranges.hpp\"

namespace tavrin::primitives::text::detail {
const CodePointRange kNumberRanges[] = {
${body}};
const std::size_t kNumberRangeCount = ${count};
}  // namespace tavrin::primitives::text::detail
")
