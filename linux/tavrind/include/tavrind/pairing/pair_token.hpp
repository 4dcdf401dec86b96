#pragma once
// The one-time invite token: minted by `tavrin-pair-invite`, read by the
// daemon's pair listener, used up by the pairing commit. A token is current
// for 600 seconds after it was minted and only until a pairing consumes it.
//
// The file is replaced whole through a temporary sibling created with mode
// 0600 from the start, so it is never readable by others and a reader sees
// the old record or the new one, never a mixture.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/error.hpp"

namespace tavrind::pairing::pair_token {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultPath = "/var/lib/tavrin/pair-token.json";
inline constexpr std::uint64_t kLifetimeSecs = 600;

// The file's record: {"token":…,"minted_at":…}, compact.
struct Stored {
  std::string token;  // 32 lower-case hexadecimal digits
  std::uint64_t minted_at = 0;

  static tavrin::primitives::json::Result<Stored> read_json(const tavrin::primitives::json::Value& v,
                                                            const tavrin::primitives::json::Ctx& ctx);
  tavrin::primitives::json::Ordered write_json() const;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// Writes a fresh token from the caller's 16 random bytes and returns it;
// minting again replaces (and so invalidates) the previous token.
tavrin::sys::SysResult<std::string> mint(const fs::path& path, std::uint64_t now,
                                         std::span<const std::uint8_t, 16> random);

// The token when the file reads as a record minted less than 600 seconds
// before now (a time after now counts as just minted); none for every
// problem. Never changes the file.
std::optional<std::string> current(const fs::path& path, std::uint64_t now);

// Deletes the file; one that is already gone counts as success.
tavrin::sys::SysResult<void> consume(const fs::path& path);

}  // namespace tavrind::pairing::pair_token
