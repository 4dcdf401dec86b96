# Turns the Unicode Character Database into a C++ source holding the ranges
# of code points that are alphabetic or numeric, ascending and merged: the
# letters and numbers by general category (Lu, Ll, Lt, Lm, Lo, Nd, Nl, No)
# from UnicodeData.txt, and the marks that also count as alphabetic
# (Other_Alphabetic, such as the vowel signs of Indic scripts) from
# PropList.txt of the same database.
# Run as: cmake -DOUT=<file.cpp> -DDATA=<UnicodeData.txt> -DPROPS=<PropList.txt> -P unicode_alnum.cmake
if(NOT OUT OR NOT DATA OR NOT PROPS)
  message(FATAL_ERROR "unicode_alnum.cmake needs OUT, DATA and PROPS")
endif()
foreach(f IN ITEMS "${DATA}" "${PROPS}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "${f} does not exist (package unicode-data)")
  endif()
endforeach()

# Ranges as "first:last" in decimal, in the order the files give them.
set(ranges "")

# UnicodeData.txt fields: code point; name; general category; ...
file(STRINGS "${DATA}" lines REGEX "^[0-9A-F]+;[^;]*;(L[ultmo]|N[dlo]);")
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
  list(APPEND ranges "${lo}:${cp}")
endforeach()
list(LENGTH ranges n_categories)

# PropList.txt lines: "XXXX ; Property # ..." or "XXXX..YYYY ; Property # ...".
file(STRINGS "${PROPS}" lines REGEX "^[0-9A-F]+(\\.\\.[0-9A-F]+)? +; Other_Alphabetic ")
list(LENGTH lines n_marks)
if(n_categories EQUAL 0 OR n_marks EQUAL 0)
  message(FATAL_ERROR "${DATA} or ${PROPS} lists no letter, number or alphabetic mark")
endif()
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" _ "${line}")
  math(EXPR lo "0x${CMAKE_MATCH_1}")
  set(hi ${lo})
  if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
    math(EXPR hi "0x${CMAKE_MATCH_3}")
  endif()
  list(APPEND ranges "${lo}:${hi}")
endforeach()

# Ascending by first code point (a natural sort compares the numbers as
# numbers), then merged where they overlap or touch.
list(SORT ranges COMPARE NATURAL)
set(body "")
set(count 0)
set(first -1)
set(last -1)
foreach(r IN LISTS ranges)
  string(REPLACE ":" ";" ends "${r}")
  list(GET ends 0 lo)
  list(GET ends 1 hi)
  math(EXPR next "${last} + 1")
  if(first GREATER_EQUAL 0 AND lo LESS_EQUAL next)
    if(hi GREATER last)
      set(last ${hi})
    endif()
  else()
    if(first GREATER_EQUAL 0)
      math(EXPR x "${first}" OUTPUT_FORMAT HEXADECIMAL)
      math(EXPR y "${last}" OUTPUT_FORMAT HEXADECIMAL)
      string(APPEND body "    {${x}, ${y}},\n")
      math(EXPR count "${count} + 1")
    endif()
    set(first ${lo})
    set(last ${hi})
  endif()
endforeach()
math(EXPR x "${first}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR y "${last}" OUTPUT_FORMAT HEXADECIMAL)
string(APPEND body "    {${x}, ${y}},\n")
math(EXPR count "${count} + 1")

file(WRITE "${OUT}" "// Generated at build time from ${DATA} and ${PROPS}. Do not edit.
#include \"alnum_ranges.hpp\"

namespace tavrin::primitives::text::detail {
const CodePointRange kAlphanumericRanges[] = {
${body}};
const std::size_t kAlphanumericRangeCount = ${count};
}  // namespace tavrin::primitives::text::detail
")
