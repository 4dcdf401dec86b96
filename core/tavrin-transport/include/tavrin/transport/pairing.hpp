#pragma once
// The guardian's connect link and the pairing record it pins.
//
// Link: "bunker://" <guardian key, 64 lower-case hex> ["?" query], the query
// pieces separated by "&": relay=<wss:// URL, percent-encoded, repeatable>,
// kind=tavrin (required), audit=true|1; other keys are ignored.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::transport {

using primitives::PubKey;

// The pairing file's record. All six keys are required and always written.
struct Pairing {
  PubKey guardian_pubkey;
  std::vector<std::string> relays;
  PubKey machine;
  PubKey subject_pubkey;
  bool audit_transparency = false;
  std::uint64_t paired_at = 0;

  static primitives::json::Result<Pairing> read_json(const primitives::json::Value& v,
                                                     const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;

  static primitives::json::Result<Pairing> from_text(std::string_view text);
  // The pairing file's form: two-space indentation, no trailing newline.
  std::string to_pretty_text() const;
  std::string to_text() const;

  friend bool operator==(const Pairing&, const Pairing&) = default;
};

enum class PinError {
  NotConnectLink,  // not "bunker://..."
  BadGuardianKey,  // key part is not 64 lower-case hex digits
  NoSecureRelay,   // a relay that is not a usable wss:// URL, or no relay
  WrongKind,       // no kind "tavrin"
};

namespace pairing {

inline constexpr std::string_view kScheme = "bunker://";
inline constexpr std::string_view kKind = "tavrin";

// Parses a connect link (callers trim white space first). A decoded relay
// URL holding a control character (NUL included) is refused like any other
// relay that is not wss://.
std::expected<Pairing, PinError> pin_from_connect(std::string_view link, const PubKey& machine,
                                                  const PubKey& subject, std::uint64_t paired_at);

}  // namespace pairing
}  // namespace tavrin::transport
