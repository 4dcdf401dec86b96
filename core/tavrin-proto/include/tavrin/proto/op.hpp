#pragma once
// The operations a child may ask for, the guardian's decision and the limit
// a time extension relieves, with their wire words.

#include <array>
#include <string_view>
#include <utility>

#include "tavrin/primitives/json.hpp"

namespace tavrin::proto {

enum class OpType { InstallFlatpak, InstallApk, ExecAllow, TimeExtend, AppOpen };
enum class Decision { Allow, Deny };
enum class LimitHit { Schedule, Budget, Bucket };

}  // namespace tavrin::proto

namespace tavrin::primitives::json {
template <>
struct EnumWords<proto::OpType> {
  static constexpr std::array<std::pair<proto::OpType, std::string_view>, 5> words{{
      {proto::OpType::InstallFlatpak, "install.flatpak"},
      {proto::OpType::InstallApk, "install.apk"},
      {proto::OpType::ExecAllow, "exec.allow"},
      {proto::OpType::TimeExtend, "time.extend"},
      {proto::OpType::AppOpen, "app.open"},
  }};
};
template <>
struct EnumWords<proto::Decision> {
  static constexpr std::array<std::pair<proto::Decision, std::string_view>, 2> words{{
      {proto::Decision::Allow, "allow"},
      {proto::Decision::Deny, "deny"},
  }};
};
template <>
struct EnumWords<proto::LimitHit> {
  static constexpr std::array<std::pair<proto::LimitHit, std::string_view>, 3> words{{
      {proto::LimitHit::Schedule, "schedule"},
      {proto::LimitHit::Budget, "budget"},
      {proto::LimitHit::Bucket, "bucket"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::proto::op {

namespace json = primitives::json;

// The wire word: "install.flatpak", "allow", "schedule", ...
std::string_view wire(OpType op);
std::string_view wire(Decision d);
std::string_view wire(LimitHit l);

// Exact, case-sensitive match of a wire word; anything else is refused with
// a message naming the word and listing the accepted ones.
json::Result<OpType> parse_op(std::string_view word);
json::Result<Decision> parse_decision(std::string_view word);
json::Result<LimitHit> parse_limit_hit(std::string_view word);

}  // namespace tavrin::proto::op
