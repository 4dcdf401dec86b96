#pragma once
// The code points that are alphabetic or numeric in Unicode's sense: the
// general categories of letters and numbers (Lu, Ll, Lt, Lm, Lo, Nd, Nl, No)
// and the marks with the Other_Alphabetic property. Closed ranges in
// ascending order, none touching another, generated at build time from the
// Unicode Character Database (unicode_alnum.cmake).

#include <cstddef>

namespace tavrin::primitives::text::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

extern const CodePointRange kAlphanumericRanges[];
extern const std::size_t kAlphanumericRangeCount;

}  // namespace tavrin::primitives::text::detail
