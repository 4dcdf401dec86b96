#pragma once
// A valid bucket clause for attribution tests: one bucket per (id, apps),
// 30 daily minutes each.

#include <string>
#include <utility>
#include <vector>

#include "tavrin/schedule/clause.hpp"

namespace tavrind::testing {

inline tavrin::schedule::GrantBuckets buckets_of(std::vector<std::pair<std::string, std::vector<std::string>>> list) {
  tavrin::schedule::GrantBuckets g;
  g.tz = "UTC";
  for (auto& [id, apps] : list) {
    tavrin::schedule::AppBucket b;
    b.id = id;
    b.label = id;
    b.apps = std::move(apps);
    b.daily_minutes = 30;
    g.buckets.push_back(std::move(b));
  }
  return g;
}

}  // namespace tavrind::testing
