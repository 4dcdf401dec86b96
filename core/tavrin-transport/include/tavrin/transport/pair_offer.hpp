#pragma once
// The pairing offer that a guardian's phone sends to an unpaired device: the
// JSON content of a kind-31117 rumor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::transport {

// {"token": string, "relays": [string], "ts": u64}, all required.
struct RawOffer {
  std::string token;
  std::vector<std::string> relays;
  std::uint64_t ts = 0;

  static primitives::json::Result<RawOffer> read_json(const primitives::json::Value& v,
                                                      const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;

  friend bool operator==(const RawOffer&, const RawOffer&) = default;
};

// An accepted offer and the key that signed the seal around it.
struct ReceivedPairOffer {
  RawOffer offer;
  primitives::PubKey author;

  friend bool operator==(const ReceivedPairOffer&, const ReceivedPairOffer&) = default;
};

namespace pair_offer {

inline constexpr std::size_t kTokenLength = 32;

// The offer with its token in lower case and only its wss:// relays; none
// when the text does not read, the token is not 32 hex digits, or no wss://
// relay is left.
std::optional<RawOffer> parse_pair_offer(std::string_view content);

// Equal texts, compared in time that depends only on the length.
bool token_matches(std::string_view a, std::string_view b);

}  // namespace pair_offer
}  // namespace tavrin::transport
