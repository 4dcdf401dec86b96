#pragma once
// A request put to the guardian, as the broker keeps it from submission
// until it is pruned, and the pure step function that moves it through its
// states.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/op.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrin/verify/verify.hpp"

namespace tavrin::spine {

enum class RequestState { Pending, Enacting, Enacted, Denied, Failed, Rejected, Expired, Cancelled };

}  // namespace tavrin::spine

namespace tavrin::primitives::json {
template <>
struct EnumWords<spine::RequestState> {
  static constexpr std::array<std::pair<spine::RequestState, std::string_view>, 8> words{{
      {spine::RequestState::Pending, "pending"},
      {spine::RequestState::Enacting, "enacting"},
      {spine::RequestState::Enacted, "enacted"},
      {spine::RequestState::Denied, "denied"},
      {spine::RequestState::Failed, "failed"},
      {spine::RequestState::Rejected, "rejected"},
      {spine::RequestState::Expired, "expired"},
      {spine::RequestState::Cancelled, "cancelled"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::spine {

// "pending", "enacting", ...
std::string_view request_state_word(RequestState s);
// Everything but "pending" and "enacting": such a record never changes again.
bool is_terminal(RequestState s);

struct RequestRecord {
  primitives::ReqId req_id;
  primitives::Nonce nonce;
  proto::OpType op = proto::OpType::TimeExtend;
  RequestState state = RequestState::Pending;
  std::uint64_t created_at = 0;
  std::optional<std::string> detail;
  std::optional<std::string> source_path;
  std::optional<std::uint32_t> caller_uid;
  // Enacted, but its effect waits (the detail says why): the bus shows it
  // as "granted" until the main loop reports the effect in place.
  bool kept = false;

  // Compact; keys in declaration order, detail and source_path null when
  // absent, caller_uid left out when absent, kept only when true.
  std::string to_json() const;
  static primitives::json::Result<RequestRecord> from_json(std::string_view text);

  static primitives::json::Result<RequestRecord> read_json(const primitives::json::Value& v,
                                                           const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

namespace lifecycle {

namespace event {
// A verified answer of the guardian to this request (allow or deny).
struct Grant {
  verify::VerifiedGrant grant;
};
struct EnactSucceeded {};
struct EnactFailed {};
// The enactor recorded the grant, but its effect has to wait.
struct EnactKept {};
// A kept grant's effect is now in place (said only of a kept record).
struct KeptInEffect {};
// A kept grant ran out before its time could be given (said only of a kept
// record).
struct KeptLapsed {};
}  // namespace event
using Event = std::variant<event::Grant, event::EnactSucceeded, event::EnactFailed, event::EnactKept,
                           event::KeptInEffect, event::KeptLapsed>;

namespace effect {
// Run the enactor for the grant's operation.
struct Enact {
  verify::VerifiedGrant grant;
};
// Publish an audit event to the guardian.
struct Audit {
  AuditOutcome outcome = AuditOutcome::Enacted;
  proto::OpType op = proto::OpType::TimeExtend;
};
// Tell the event sink the record's id and new state.
struct NotifyUpdated {};
// Write the record to the pending store.
struct Persist {};
}  // namespace effect
using Effect = std::variant<effect::Enact, effect::Audit, effect::NotifyUpdated, effect::Persist>;

struct Step {
  RequestState state = RequestState::Pending;
  std::vector<Effect> effects;
};

// The next state and the effects to carry out, in order. Reads only the
// record's state and op; a pair without a rule keeps the state and has no
// effect.
Step transition(const RequestRecord& record, const Event& event);

}  // namespace lifecycle

}  // namespace tavrin::spine
