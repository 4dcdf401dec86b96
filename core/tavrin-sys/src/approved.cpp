#include "tavrin/sys/approved.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys::effects {

namespace {

namespace text = primitives::text;

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

// Decodes one UTF-8 scalar at s[i]; nothing when the bytes are ill-formed.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  if (!text::is_valid_utf8(s.substr(i, static_cast<std::size_t>(len)))) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// How every program file is read: a regular file, not through a link, at
// most kMaxProgramBytes.
constexpr fsutil::ReadOptions kProgramRead{.max_bytes = kMaxProgramBytes, .regular_only = true};
// How a child's file is read: besides, no component of its path may be a
// link, since the child can turn any directory of its own on the way into
// one after the request was made, and root would then open (a device, a
// FIFO, another account's file) wherever that link points.
constexpr fsutil::ReadOptions kSourceRead{.max_bytes = kMaxProgramBytes, .regular_only = true, .no_links = true};

// How a program file that cannot be read is told.
SysError read_failure(const fsutil::ReadError& e) {
  if (e.missing()) return SysError::not_found();
  return fsutil::io_err_text("read", e.to_string());
}

Inspection inspection(crypto::Sha256Stream& digest, std::uint64_t size) {
  const auto d = digest.finish();
  return Inspection{fsutil::hex_bytes(std::span<const std::uint8_t>(d.data(), d.size())), size};
}

// Size and hash of a program file, read through one fixed buffer; each
// piece also goes to `also` when one is given.
SysResult<Inspection> hash_program(const fs::path& file, const fsutil::ReadOptions& how,
                                   const fsutil::ChunkSink* also = nullptr) {
  crypto::Sha256Stream digest;
  auto size = fsutil::read_file_chunks(file, how, [&](std::string_view piece) {
    digest.update(piece);
    if (also) (*also)(piece);
  });
  if (!size) return fail(read_failure(size.error()));
  return inspection(digest, *size);
}

}  // namespace

// ---------------------------------------------------------------- text rules

bool validate_display_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto c = next_scalar(name, i);
    if (!c) return false;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

std::string desktop_escape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c != '\n' && c != '\r') out += c;
  }
  return out;
}

bool is_sha256_hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

SysResult<std::string> read_bytes(const fs::path& path) {
  auto bytes = fsutil::read_file(path, kProgramRead);
  if (bytes) return std::move(*bytes);
  return fail(read_failure(bytes.error()));
}

bool kernel_is_immutable(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.open()) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (flags & FS_IMMUTABLE_FL) != 0;
}

SysResult<std::string> read_regular_fd(int fd) {
  auto bytes = fsutil::read_fd(fd, kProgramRead);
  if (bytes) return std::move(*bytes);
  return fail(fsutil::io_err_text("read", bytes.error().to_string()));
}

// ---------------------------------------------------------------- store

fs::path RealApprovedExecStore::bin_path(const fs::path& root, std::string_view hash) {
  return root / "approved" / std::string(hash) / "run";
}

fs::path RealApprovedExecStore::launcher_path(const fs::path& root, std::string_view hash) {
  return root / "applications" / (std::string(hash) + ".desktop");
}

void RealApprovedExecStore::set_immutable(const process::ProcessRunner& runner, bool immutable,
                                          const fs::path& path, bool on) {
  if (!immutable) return;
  run_ignored(runner, "chattr", {on ? "+i" : "-i", path.string()});
}

SysResult<Inspection> RealApprovedExecStore::inspect(const fs::path& file) const {
  return hash_program(file, kSourceRead);
}

SysResult<Inspection> inspect_fd(int fd) {
  crypto::Sha256Stream digest;
  auto size = fsutil::read_chunks(fd, kProgramRead, [&](std::string_view piece) { digest.update(piece); });
  if (!size) return fail(fsutil::io_err_text("read", size.error().to_string()));
  return inspection(digest, *size);
}

SysResult<bool> RealApprovedExecStore::contains(std::string_view hash) const {
  if (!is_sha256_hex(hash)) return false;
  const fs::path bin = bin_path(root_, hash);
  struct stat st {};
  if (::stat(bin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!immutable_) return true;
  // A copy that an interrupted admit left without its lock-down is not
  // trusted, so that the next admit of the hash redoes it.
  return (st.st_mode & 07777) == kCopyMode && is_immutable_(bin);
}

SysResult<void> RealApprovedExecStore::admit(const fs::path& source, std::string_view expected_hash,
                                             const AdmitMeta& meta) const {
  if (!validate_display_name(meta.name)) return fail(SysError::conflict("invalid display name"));
  // Programs can be large and the source is the child's: it is read
  // through one fixed buffer, never held. A first reading checks it, so
  // that a file other than the approved one leaves nothing in the store.
  auto seen = hash_program(source, kSourceRead);
  if (!seen) return fail(seen.error());
  if (seen->hash != expected_hash) return fail(SysError::conflict("hash mismatch"));

  // The copy has its final mode before it is renamed into place; only the
  // attribute comes after, and contains() trusts no copy without it. What
  // is copied is hashed on the way: a source changed since the first
  // reading is not renamed into place.
  const fs::path bin = bin_path(root_, expected_hash);
  auto copied = fsutil::atomic_write_from(
      bin,
      [&](const fsutil::ChunkSink& put) -> SysResult<void> {
        auto copied = hash_program(source, kSourceRead, &put);
        if (!copied) return fail(copied.error());
        if (copied->hash != expected_hash) return fail(SysError::conflict("hash mismatch"));
        return {};
      },
      {.mode = immutable_ ? kCopyMode : fsutil::kFileMode});
  if (!copied) return copied;

  // Keep the copy only if what landed on disk is what was approved.
  auto copy = hash_program(bin, kProgramRead);
  if (!copy || copy->hash != expected_hash) {
    ::unlink(bin.c_str());
    if (!copy) return fail(copy.error());
    return fail(SysError::conflict("hash mismatch"));
  }

  set_immutable(runner_, immutable_, bin, true);
  return {};
}

SysResult<void> RealApprovedExecStore::launcher(std::string_view hash, std::string_view name) const {
  if (!is_sha256_hex(hash)) return fail(SysError::conflict("invalid hash"));
  std::string body = "[Desktop Entry]\nType=Application\nName=";
  body += desktop_escape(name);
  body += "\nExec=";
  body += bin_path(root_, hash).string();
  body += "\n";
  return fsutil::atomic_write(launcher_path(root_, hash), body);
}

// ---------------------------------------------------------------- trust

SysResult<void> RealTrustDb::trust_hash(std::string_view hash) const {
  if (!is_sha256_hex(hash)) return fail(SysError::conflict("invalid hash"));
  const std::string path = state_dir_.string() + "/approved/" + std::string(hash) + "/run";
  auto add = run_ok(runner_, "fapolicyd-cli", {"--file", "add", path, "--trust-file", "tavrin"});
  if (!add) return fail(add.error());
  if (!add->status.success())
    return fail(SysError::io("fapolicyd trust add failed: " +
                             std::string(text::trim(text::from_utf8_lossy(add->err)))));
  auto update = run_ok(runner_, "fapolicyd-cli", {"--update"}, reload_deadline_);
  if (!update) return fail(update.error());
  if (update->timed_out)
    return fail(SysError::io("fapolicyd reload failed: timed out after " + duration_words(reload_deadline_)));
  if (!update->status.success()) return fail(SysError::io("fapolicyd reload failed"));
  return {};
}

}  // namespace tavrin::sys::effects
