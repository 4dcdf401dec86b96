#pragma once
// A row of a reader table: the text fed in and what must come out, either
// "ok" or the displayed error. A want ending in "*" matches as a prefix.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tavrin/proto/error.hpp"

namespace tavrin::proto::testing {

template <class T>
std::string outcome(const ProtoResult<T>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

inline ::testing::AssertionResult matches(const std::string& got, std::string_view want) {
  if (!want.empty() && want.back() == '*') {
    auto prefix = want.substr(0, want.size() - 1);
    if (std::string_view(got).substr(0, prefix.size()) == prefix) return ::testing::AssertionSuccess();
  } else if (got == want) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got \"" << got << "\", want \"" << want << "\"";
}

struct Row {
  const char* name;
  std::string text;
  const char* want;
};

}  // namespace tavrin::proto::testing
