/*
 * Holds one bit per minute of a local day on which use was recorded, bit minute % 8 of byte minute
 * / 8. The set is stored as exactly 240 characters of unpadded base64url, each group of four
 * characters carrying three bytes, and is read and written as a JSON string. mark_span sets the
 * minutes covered by a span of use that ends now.
 */
#include "tavrin/schedule/minutes.hpp"

#include <bit>
#include <chrono>

namespace tavrin::schedule {

namespace {
// The base64url alphabet, indexed by 6-bit value; value_of is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Anything outside the alphabet, padding included, gives -1.
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Instants placed on the calendar; later ones are not marked.
constexpr std::int64_t kMaxAbsSeconds = 253402300799;  // 9999-12-31T23:59:59Z
}  // namespace

// Each group of four characters packs 24 bits into three bytes, most significant first. A wrong
// length or a single bad character rejects the whole text.
std::optional<MinuteSet> MinuteSet::from_b64url(std::string_view text) {
  if (text.size() != 240) return std::nullopt;
  MinuteSet m;
  for (std::size_t g = 0; g < 60; ++g) {
    std::uint32_t acc = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int v = value_of(static_cast<unsigned char>(text[4 * g + k]));
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    m.bytes_[3 * g] = static_cast<std::uint8_t>(acc >> 16);
    m.bytes_[3 * g + 1] = static_cast<std::uint8_t>(acc >> 8);
    m.bytes_[3 * g + 2] = static_cast<std::uint8_t>(acc);
  }
  return m;
}

std::string MinuteSet::to_b64url() const {
  std::string out;
  out.reserve(240);
  for (std::size_t g = 0; g < 60; ++g) {
    std::uint8_t b0 = bytes_[3 * g], b1 = bytes_[3 * g + 1], b2 = bytes_[3 * g + 2];
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    out.push_back(kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)]);
    out.push_back(kAlphabet[b2 & 0x3f]);
  }
  return out;
}

bool MinuteSet::is_empty() const {
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

// Example: minute 10 is bit 2 of byte 1. Out-of-range minutes read as unset.
bool MinuteSet::test(unsigned minute) const {
  if (minute >= kMinutes) return false;
  return (bytes_[minute / 8] >> (minute % 8)) & 1u;
}

// Out-of-range minutes are ignored rather than rejected.
void MinuteSet::set(unsigned minute) {
  if (minute >= kMinutes) return;
  bytes_[minute / 8] = static_cast<std::uint8_t>(bytes_[minute / 8] | (1u << (minute % 8)));
}

unsigned MinuteSet::count() const {
  unsigned n = 0;
  for (auto b : bytes_) n += static_cast<unsigned>(std::popcount(b));
  return n;
}

MinuteSet MinuteSet::united(const MinuteSet& other) const {
  MinuteSet m;
  for (std::size_t i = 0; i < kBytes; ++i) m.bytes_[i] = bytes_[i] | other.bytes_[i];
  return m;
}

// h is seconds since local midnight; seconds h - span to h - 1 are marked, cut at midnight so
// earlier days are not touched. Example: 10:05:30 gives h = 36330; a 90 s span marks minutes 36240
// / 60 = 604 through 36329 / 60 = 605.
void MinuteSet::mark_span(const tz::Zone& zone, std::int64_t now, std::uint64_t span) {
  if (span == 0) return;
  if (now > kMaxAbsSeconds || now < -kMaxAbsSeconds) return;
  const std::int64_t since_midnight = zone.local_of(now).secs_of_day;
  // At exactly midnight the whole span belonged to the previous day.
  if (since_midnight <= 0) return;
  std::uint64_t h = static_cast<std::uint64_t>(since_midnight);
  std::uint64_t first_second = h >= span ? h - span : 0;
  std::uint64_t first = first_second / 60;
  std::uint64_t last = (h - 1) / 60;
  for (std::uint64_t m = first; m <= last && m < kMinutes; ++m) set(static_cast<unsigned>(m));
}

primitives::json::Result<MinuteSet> MinuteSet::read_json(const primitives::json::Value& v,
                                                         const primitives::json::Ctx&) {
  if (!v.is_string()) return std::unexpected(primitives::json::invalid_type(v, "a string"));
  auto m = from_b64url(v.get_ref<const std::string&>());
  if (!m) return primitives::json::fail("malformed MinuteSet base64url");
  return *m;
}

primitives::json::Ordered MinuteSet::write_json() const { return primitives::json::Ordered(to_b64url()); }

}  // namespace tavrin::schedule
