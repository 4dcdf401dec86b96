#pragma once
// The status reports the main loop sends the guardian while paired: what
// fills one child's report, and when a report is due.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/proto/status.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/spine/child_policy.hpp"
#include "tavrin/spine/multi_child.hpp"

namespace tavrind::runtime {

inline constexpr std::uint64_t kStatusRefreshSecs = 60;
inline constexpr std::size_t kStatusMaxGroups = 12;
inline constexpr std::size_t kStatusMaxApps = 500;
inline constexpr const char* kAppVersionName = "0.7.6";

// What the loop knows of one child beside its enforcer.
struct StatusInputs {
  tavrin::primitives::PubKey subject;
  tavrin::primitives::PubKey machine;
  std::int64_t now = 0;
  std::uint32_t uid = 0;
  const tavrin::spine::EffectivePolicy* policy = nullptr;
  const tavrin::schedule::GrantBuckets* buckets = nullptr;  // the child's valid bucket clause, if any
  bool site_runtime_missing = false;  // has site-learning apps and no runtime is installed
  const std::vector<tavrin::proto::AppRef>* inventory = nullptr;
  std::uint64_t version_code = 0;
};

// The child's report, or none when the child has no breakdown.
std::optional<tavrin::proto::StatusPayload> build_child_status(const tavrin::spine::MultiChildEnforcer& enforcers,
                                                               const StatusInputs& in);

// Whether a report may be skipped: the cached one agrees in "locked",
// "source", "lockReason" and "enforcementGap" and is under 60 seconds old.
bool status_unchanged(const tavrin::proto::StatusPayload* cached, const tavrin::proto::StatusPayload& next,
                      std::int64_t now);

// uid -> the last report handed to the relays for that child.
using StatusCache = std::map<std::uint32_t, tavrin::proto::StatusPayload>;

}  // namespace tavrind::runtime
