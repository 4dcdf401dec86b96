#pragma once
// The root certificates compiled into the program (generated at build time
// from the distribution's CA bundle), one PEM text each.

#include <cstddef>

namespace tavrin::sys::relay::real::detail {
extern const char* const kBuiltInRoots[];
extern const std::size_t kBuiltInRootCount;
}  // namespace tavrin::sys::relay::real::detail
