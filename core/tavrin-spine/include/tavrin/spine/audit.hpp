#pragma once
// What the device tells the guardian and the administrator about itself:
// the tags of a request's audit event, a child's status report and the
// device pairing code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/op.hpp"
#include "tavrin/proto/status.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/spine/child_policy.hpp"

namespace tavrin::spine {

enum class AuditOutcome { Enacted, Denied, Failed, Locked, Thawed };

}  // namespace tavrin::spine

namespace tavrin::primitives::json {
template <>
struct EnumWords<spine::AuditOutcome> {
  static constexpr std::array<std::pair<spine::AuditOutcome, std::string_view>, 5> words{{
      {spine::AuditOutcome::Enacted, "enacted"},
      {spine::AuditOutcome::Denied, "denied"},
      {spine::AuditOutcome::Failed, "failed"},
      {spine::AuditOutcome::Locked, "locked"},
      {spine::AuditOutcome::Thawed, "thawed"},
  }};
};
}  // namespace tavrin::primitives::json

namespace tavrin::spine {

// "enacted", "denied", "failed", "locked", "thawed"
std::string_view audit_outcome_word(AuditOutcome o);

struct AuditRecord {
  AuditOutcome outcome = AuditOutcome::Enacted;
  proto::OpType op = proto::OpType::TimeExtend;

  // [["outcome", word], ["op", word]]; the publisher puts its marker first.
  primitives::Tags tags() const;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

namespace status_emit {

// One child's status report from the figures the main loop gathers; every
// key not named here stays absent.
proto::StatusPayload build_status(const primitives::PubKey& subject, const primitives::PubKey& machine,
                                  std::uint64_t ts, const schedule::Remaining& remaining,
                                  std::uint64_t used_today_secs, std::optional<std::uint64_t> used_week_secs,
                                  std::string day_key, std::optional<std::string> week_key, PolicySource source);

}  // namespace status_emit

namespace device_code {

// The x-only public key of the machine secret as 64 lower-case hexadecimal
// digits; none for bytes that are no valid secret key.
std::optional<std::string> device_pairing_code(const crypto::Bytes32& machine_secret);

// The code in a device key file's text: white space around it is allowed and
// upper-case digits are lowered; anything but 64 hexadecimal digits gives none.
std::optional<std::string> parse_device_pub(std::string_view text);

// The code in groups of 8 characters from the left, joined by single blanks.
std::string grouped_for_display(std::string_view code);

}  // namespace device_code

}  // namespace tavrin::spine
