#include "tavrin/sys/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys {

namespace fs = std::filesystem;
using Bytes32 = std::array<std::uint8_t, 32>;

namespace {

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

SysError os_fail(std::string_view what, int err) {
  return SysError::io(std::string(what) + ": " + primitives::text::os_error(err));
}

// Reads exactly out.size() bytes; 0, an errno, or -1 for an early end.
int read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (r == 0) return -1;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

// The key file holds 64 digits and perhaps some white space; anything far
// longer is no key at all.
constexpr std::uint64_t kMaxKeyFileBytes = 4096;

}  // namespace

namespace signer {

std::optional<Bytes32> decode_hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = primitives::text::hex_digit_value(text[2 * i]);
    int lo = primitives::text::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<Bytes32> validate_secret(const Bytes32& bytes) {
  if (!crypto::xonly_pubkey(bytes)) return std::nullopt;
  return bytes;
}

SysResult<MachineSecret> generate_secret(const fs::path& random_source) {
  Fd fd(::open(random_source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_fail("open urandom", errno));
  MachineSecret draw;
  for (int i = 0; i < kMaxDraws; ++i) {
    int r = read_exact(fd.get(), draw.bytes.data(), draw.bytes.size());
    if (r > 0) return fail(os_fail("read urandom", r));
    if (r < 0) return fail(SysError::io("read urandom: failed to fill whole buffer"));
    if (validate_secret(draw.bytes)) return draw;
  }
  return fail(SysError::crypto("could not draw a valid scalar"));
}

fs::path key_tmp_path(const fs::path& key_path) {
  fs::path p = key_path;
  p.replace_extension("key.tmp");
  return p;
}

SysResult<void> persist_key(const fs::path& key_path, const MachineSecret& secret) {
  static constexpr char digits[] = "0123456789abcdef";
  std::array<char, 64> text{};
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = digits[secret.bytes[i] >> 4];
    text[2 * i + 1] = digits[secret.bytes[i] & 0x0f];
  }
  struct WipeText {
    std::array<char, 64>& t;
    ~WipeText() { crypto::wipe(t.data(), t.size()); }
  } wipe_text{text};

  // The key's directory is the daemon's state directory, which also holds
  // files that others read (device.pub, learning manifests): it gets the
  // usual directory mode, and the key file alone is private.
  return fsutil::atomic_write(key_path, std::string_view(text.data(), text.size()),
                              {.mode = fsutil::kPrivateFileMode,
                               .dir_mode = fsutil::kDirMode,
                               .tmp = key_tmp_path(key_path),
                               .labels = {.no_parent = "key path has no parent",
                                          .create_dir = "create key dir",
                                          .create_tmp = "create key tmp",
                                          .chmod_tmp = "chmod key tmp",
                                          .write_tmp = "write key",
                                          .fsync_tmp = "fsync key",
                                          .rename = "rename key",
                                          .fsync_dir = "fsync key dir"}});
}

}  // namespace signer

SysResult<MachineSecret> RealMachineSigner::load_or_create(const fs::path& key_path) const {
  auto text = fsutil::read_file(key_path, {.max_bytes = kMaxKeyFileBytes, .secret = true});
  // Too long to be a key is as good as no key; any other failure to read
  // must not cost the device its identity.
  if (!text && !text.error().missing() && text.error().kind != fsutil::ReadError::Kind::TooLarge)
    return fail(SysError::io("read key: " + text.error().to_string()));
  if (text) {
    std::optional<Bytes32> bytes;
    if (primitives::text::is_valid_utf8(*text)) bytes = signer::decode_hex32(primitives::text::trim(*text));
    crypto::wipe(text->data(), text->size());
    if (bytes) {
      MachineSecret secret(*bytes);
      crypto::wipe(*bytes);
      if (signer::validate_secret(secret.bytes)) return secret;
    }
  }
  auto fresh = signer::generate_secret(random_source_);
  if (!fresh) return fail(fresh.error());
  if (auto w = signer::persist_key(key_path, *fresh); !w) return fail(w.error());
  return fresh;
}

}  // namespace tavrin::sys
