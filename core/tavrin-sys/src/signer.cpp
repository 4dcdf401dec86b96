#include "tavrin/sys/signer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys {

namespace fs = std::filesystem;
using Bytes32 = std::array<std::uint8_t, 32>;

namespace {

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

SysError os_fail(std::string_view what, int err) {
  return SysError::io(std::string(what) + ": " + primitives::text::os_error(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 0;
}

// The whole file, or an errno (ENOENT when it does not exist).
std::expected<std::string, int> read_key_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      crypto::wipe(out.data(), out.size());
      crypto::wipe(buf, sizeof buf);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  crypto::wipe(buf, sizeof buf);
  return out;
}

}  // namespace

namespace signer {

std::optional<Bytes32> decode_hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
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
  if (!fsutil::has_parent(key_path)) return fail(SysError::io("key path has no parent"));
  const fs::path parent = key_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(SysError::io("create key dir: " + fsutil::error_text(ec)));
  }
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

  const fs::path tmp = key_tmp_path(key_path);
  fsutil::WriteTurn turn(tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(os_fail("create key tmp", errno));
  // A stale temporary file keeps its old mode through O_CREAT: narrow it
  // before the digits go in. Failing to do so is not fatal; the rename
  // carries whatever mode the file has.
  (void)::fchmod(fd.get(), 0600);
  if (int e = write_all(fd.get(), text.data(), text.size())) return fail(os_fail("write key", e));
  if (::fsync(fd.get()) != 0) return fail(os_fail("fsync key", errno));
  fd.close();
  if (::rename(tmp.c_str(), key_path.c_str()) != 0) return fail(os_fail("rename key", errno));
  return {};
}

}  // namespace signer

SysResult<MachineSecret> RealMachineSigner::load_or_create(const fs::path& key_path) const {
  auto text = read_key_file(key_path);
  if (!text && text.error() != ENOENT) return fail(os_fail("read key", text.error()));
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
