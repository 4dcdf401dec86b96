#pragma once
// The code points whose Unicode general category is a number (Nd, Nl, No),
// as closed ranges in ascending order, none touching another. The table is
// generated at build time from the Unicode Character Database
// (unicode_numeric.cmake).

#include <cstddef>

namespace tavrin::primitives::text::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CodePointRange kNumberRanges[];
extern const std::size_t kNumberRangeCount;

}  // namespace tavrin::primitives::text::detail
