#pragma once
// The 1440 minutes of one local day as a 180-byte bitmap (minute m is bit
// m % 8 of byte m / 8, least significant first), exchanged as 240
// characters of unpadded base64url.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/schedule/tz.hpp"

#include "tavrin/primitives/json.hpp"

namespace tavrin::schedule {

class MinuteSet {
 public:
  static constexpr std::size_t kBytes = 180;
  static constexpr unsigned kMinutes = 1440;

  MinuteSet() = default;

  static std::optional<MinuteSet> from_b64url(std::string_view text);
  std::string to_b64url() const;

  bool is_empty() const;
  bool test(unsigned minute) const;
  void set(unsigned minute);
  unsigned count() const;
  MinuteSet united(const MinuteSet& other) const;

  // Sets the minutes of now's local day that the `span` seconds ending at
  // now overlap (cut at local midnight).
  void mark_span(const tz::Zone& zone, std::int64_t now, std::uint64_t span);

  const std::array<std::uint8_t, kBytes>& bytes() const { return bytes_; }
  std::array<std::uint8_t, kBytes>& bytes() { return bytes_; }

  // JSON: a string; "malformed MinuteSet base64url" when it does not decode.
  static primitives::json::Result<MinuteSet> read_json(const primitives::json::Value& v,
                                                       const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;

  friend bool operator==(const MinuteSet&, const MinuteSet&) = default;

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
};

}  // namespace tavrin::schedule
