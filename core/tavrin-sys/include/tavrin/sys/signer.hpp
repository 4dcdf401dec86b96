#pragma once
// The machine key: the device's one secp256k1 secret, kept as 64 lower-case
// hexadecimal digits (no newline) in a file readable by root only.
//
// A key is made anew only when the file is missing or its content is plainly
// no valid key (wrong length, a non-hexadecimal character, zero, not below
// the group order, not UTF-8). Any other failure to read it (permission, an
// I/O error, no file descriptors left) is returned as an error: replacing
// the key then would give the device a new identity and break its pairing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/sys/error.hpp"

namespace tavrin::sys {

using MachineSecret = crypto::Secret<32>;

namespace signer {

inline constexpr std::string_view kDefaultRandomSource = "/dev/urandom";
inline constexpr int kMaxDraws = 16;

// Exactly 64 hexadecimal digits of either case; anything else gives none.
std::optional<std::array<std::uint8_t, 32>> decode_hex32(std::string_view text);
// The same bytes when they are a valid secp256k1 secret key.
std::optional<std::array<std::uint8_t, 32>> validate_secret(const std::array<std::uint8_t, 32>& bytes);
// Draws 32 bytes at a time from the random source until one draw is a valid
// key, at most 16 times. Errors: "open urandom: {}", "read urandom: {}",
// crypto "could not draw a valid scalar".
SysResult<MachineSecret> generate_secret(const std::filesystem::path& random_source = kDefaultRandomSource);
// Writes the secret's digits with fsutil::atomic_write through
// "<stem>.key.tmp" beside the key, set to exactly 0600 before the digits go
// in, fsynced, renamed over the key path, and the directory fsynced after
// the rename. Errors: "key path has no parent", "create key dir: {}",
// "create key tmp: {}", "chmod key tmp: {}", "write key: {}",
// "fsync key: {}", "rename key: {}", "fsync key dir: {}".
SysResult<void> persist_key(const std::filesystem::path& key_path, const MachineSecret& secret);
// machine.key -> machine.key.tmp; a path without extension gets ".key.tmp".
std::filesystem::path key_tmp_path(const std::filesystem::path& key_path);

}  // namespace signer

class RealMachineSigner {
 public:
  RealMachineSigner() = default;
  // Tests point the random source elsewhere.
  explicit RealMachineSigner(std::filesystem::path random_source) : random_source_(std::move(random_source)) {}

  // The key at key_path; a new one (written there) when the file is missing
  // or holds no valid key. Surrounding white space and upper-case digits are
  // accepted and the file is then left as it is. A file that exists but
  // cannot be read fails with "read key: {}".
  SysResult<MachineSecret> load_or_create(const std::filesystem::path& key_path) const;

  // The daemon's form: the kernel's random source.
  static SysResult<MachineSecret> load_or_create_secret(const std::filesystem::path& key_path) {
    return RealMachineSigner().load_or_create(key_path);
  }

 private:
  std::filesystem::path random_source_{signer::kDefaultRandomSource};
};

}  // namespace tavrin::sys
