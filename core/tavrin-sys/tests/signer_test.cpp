/*
 * Tests for the machine key's life on disk. RealMachineSigner's load_or_create_secret and
 * load_or_create read a hex key file, keep valid but lenient forms as they are, replace unusable
 * content with a freshly drawn key, and fail without touching the file on I/O errors. The helpers
 * signer::persist_key, generate_secret, decode_hex32 and validate_secret are called directly to
 * pin their error texts and bounds. Each test works in its own TempDir, and is_lower_hex64 and
 * hex_of give the exact text a canonical key file must hold. Descriptor and privilege limits are
 * set in forked children, so the test process keeps its own.
 */
#include "tavrin/sys/signer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "sys_temp_dir.hpp"

namespace tavrin::sys {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// The group order n of secp256k1.
const std::string kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// A nonzero scalar well below the order, used wherever the tests need a key that must be accepted.
const std::string kValid = "0000000000000000000000000000000000000000000000000000000000000003";

// Accepts exactly 64 characters of 0-9a-f, so uppercase, surrounding whitespace or a trailing
// newline all fail; this is the canonical form written files must have.
bool is_lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hex_of(const MachineSecret& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : s.bytes) {
    // High nibble first, so byte 0x07 becomes "07" and the 32 bytes give 64 characters.
    out.push_back(d[b >> 4]);
    out.push_back(d[b & 15]);
  }
  return out;
}

TEST(MachineKey, CreatedPrivateThenReadBackUnchanged) {
  TempDir t;
  const fs::path key = t / "var/lib/tavrin/machine.key";  // directories do not exist yet
  // The first call has to create the missing parent directories, draw a key and persist it.
  auto first = RealMachineSigner::load_or_create_secret(key);
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string text = slurp(key);
  EXPECT_TRUE(is_lower_hex64(text)) << text;  // no newline either
  EXPECT_EQ(text, hex_of(*first));
  EXPECT_EQ(mode_of(key), 0600u);
  // Writing goes through this temporary path, which must be gone once the key is in place.
  EXPECT_FALSE(fs::exists(t / "var/lib/tavrin/machine.key.tmp"));
  struct stat before{};
  ASSERT_EQ(::stat(key.c_str(), &before), 0);

  auto second = RealMachineSigner::load_or_create_secret(key);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);
  struct stat after{};
  ASSERT_EQ(::stat(key.c_str(), &after), 0);
  // The same inode number shows the second call only read the file, since a rewrite through a
  // fresh file would normally change it.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
}

// The key's directory is the daemon's state directory, which others read
// (device.pub): 0755 whatever the umask, and the key itself 0600.
TEST(MachineKey, ModesDoNotFollowTheUmask) {
  // With umask 0, nothing is masked off, so these exact modes show they are set explicitly rather
  // than inherited from the umask.
  testing::UmaskScope open_umask(0);
  TempDir t;
  const fs::path key = t / "var/lib/tavrin/machine.key";
  ASSERT_TRUE(RealMachineSigner::load_or_create_secret(key));
  EXPECT_EQ(mode_of(t / "var"), 0755u);
  EXPECT_EQ(mode_of(t / "var/lib/tavrin"), 0755u);
  EXPECT_EQ(mode_of(key), 0600u);
}

// Each row pairs file content with the key it must decode to: surrounding whitespace is trimmed
// and uppercase hex is accepted.
TEST(MachineKey, LenientFormsAreAcceptedAndLeftAlone) {
  const std::string lower_ab = "00000000000000000000000000000000000000000000000000000000000000ab";
  const std::pair<std::string, std::string> rows[] = {
      {kValid + "\n", kValid},
      {"  " + kValid + " \t\n", kValid},
      {"00000000000000000000000000000000000000000000000000000000000000AB", lower_ab},
  };
  for (const auto& [content, expected] : rows) {
    TempDir t;
    spit(t / "machine.key", content);
    // No random source: a replacement could not even be drawn.
    auto r = RealMachineSigner(t / "no-random-source").load_or_create(t / "machine.key");
    ASSERT_TRUE(r) << content << ": " << r.error().to_string();
    EXPECT_EQ(hex_of(*r), expected);
    // The byte-for-byte comparison shows a valid but non-canonical file is not normalized.
    EXPECT_EQ(slurp(t / "machine.key"), content);
  }
}

// Rows cover wrong lengths, a non-hex digit, the out-of-range scalars zero, n and above n, an
// empty file, invalid UTF-8, two keys joined and heavy padding; each must be overwritten by a
// fresh canonical 0600 key.
TEST(MachineKey, UnusableContentIsReplacedByANewKey) {
  const std::string rows[] = {
      std::string(63, '1'),
      std::string(65, '1'),
      std::string(63, '1') + "g",
      std::string(64, '0'),                   // zero
      kOrder,                                 // the group order itself
      std::string(64, 'f'),                   // above it
      "",                                     // empty file
      std::string("\xff\xfe", 2) + kValid,    // not UTF-8
      kValid + kValid,
      kValid + std::string(8192, ' '),       // far too long to be read as a key
  };
  for (const auto& content : rows) {
    TempDir t;
    spit(t / "machine.key", content);
    auto r = RealMachineSigner::load_or_create_secret(t / "machine.key");
    ASSERT_TRUE(r) << content << ": " << r.error().to_string();
    const std::string now = slurp(t / "machine.key");
    EXPECT_TRUE(is_lower_hex64(now)) << content;
    EXPECT_EQ(now, hex_of(*r)) << content;
    EXPECT_EQ(mode_of(t / "machine.key"), 0600u) << content;
  }
}

TEST(MachineKey, UnreadableKeyFileIsFatalAndKeptAsItIs) {
  {  // the key path is a directory: opening works, reading fails
    TempDir t;
    fs::create_directories(t / "machine.key");
    auto r = RealMachineSigner::load_or_create_secret(t / "machine.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: read key: Is a directory (os error 21)");
    // The directory survives: a read failure is never treated as unusable content to be replaced.
    EXPECT_TRUE(fs::is_directory(t / "machine.key"));
    EXPECT_FALSE(fs::exists(t / "machine.key.tmp"));
  }
  {  // a parent component is a file
    TempDir t;
    spit(t / "lib", "x");
    auto r = RealMachineSigner::load_or_create_secret(t / "lib/machine.key");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io error: read key: Not a directory (os error 20)");
  }
}

// Runs body in a child process and returns its exit status (77: skipped).
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips exit handlers and test teardown in the child, so only the parent reports results.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal or other abnormal end maps to 100, distinct from the body's own codes 0, 1, 2 and 77.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(MachineKey, PermissionAndDescriptorFailuresAreFatal) {
  TempDir t;
  const fs::path key = t / "machine.key";
  spit(key, kValid);
  ::chmod(key.c_str(), 0600);

  // Too many open files: the key must not be replaced.
  int emfile = in_child([&] {
    rlimit lim{16, 16};
    // 77 reports that the limit could not be set.
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 77;
    // Uses up every free descriptor under the limit, so opening the key file fails with the "Too
    // many open files" error.
    while (::dup(0) >= 0) {
    }
    auto r = RealMachineSigner::load_or_create_secret(key);
    // 1 means a key came back without any descriptor to read it, 2 a different error; the parent
    // expects 0.
    if (r) return 1;
    return r.error().to_string() == "io error: read key: Too many open files (os error 24)" ? 0 : 2;
  });
  EXPECT_EQ(emfile, 0);
  // The file must still hold kValid, because replacing it on this error would lose the real key.
  EXPECT_EQ(slurp(key), kValid);

  // Permission denied, as an unprivileged user or, for root, another uid.
  int eacces = in_child([&] {
    // File modes do not stop root, so it must switch to another uid; the gid is changed first, as
    // after dropping the uid it could no longer be changed.
    if (::geteuid() == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 77;
    } else {
      ::chmod(key.c_str(), 0);
    }
    auto r = RealMachineSigner::load_or_create_secret(key);
    if (r) return 1;
    return r.error().to_string() == "io error: read key: Permission denied (os error 13)" ? 0 : 2;
  });
  ::chmod(key.c_str(), 0600);
  if (eacces == 77) GTEST_SKIP() << "cannot drop privileges to uid 65534";
  EXPECT_EQ(eacces, 0);
  EXPECT_EQ(slurp(key), kValid);
}

// A leftover temporary file that is longer than a key and readable by others must not leak into
// the result: the key file holds exactly the new digits, with mode 0600.
TEST(MachineKey, StaleTemporaryFileIsNarrowedBeforeTheDigits) {
  TempDir t;
  const fs::path tmp = t / "machine.key.tmp";
  spit(tmp, "leftover from an interrupted run, longer than a key ................");
  ::chmod(tmp.c_str(), 0644);
  auto r = RealMachineSigner::load_or_create_secret(t / "machine.key");
  ASSERT_TRUE(r);
  EXPECT_EQ(mode_of(t / "machine.key"), 0600u);
  EXPECT_EQ(slurp(t / "machine.key"), hex_of(*r));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(MachineKey, SymlinkAtTheTemporaryPathIsNotFollowed) {
  TempDir t;
  spit(t / "elsewhere", "untouched");
  fs::create_symlink(t / "elsewhere", t / "machine.key.tmp");
  auto r = RealMachineSigner::load_or_create_secret(t / "machine.key");
  ASSERT_FALSE(r);
  // Opening the temporary path refuses to follow the symlink, so the target keeps its content.
  EXPECT_EQ(r.error().to_string(), "io error: create key tmp: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(slurp(t / "elsewhere"), "untouched");
}

TEST(MachineKey, PersistFailures) {
  MachineSecret s(signer::decode_hex32(kValid).value());
  // "/" has no parent directory to hold the temporary file.
  auto none = signer::persist_key("/", s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "io error: key path has no parent");

  TempDir t;
  spit(t / "file", "x");
  auto dir = signer::persist_key(t / "file/sub/machine.key", s);
  ASSERT_FALSE(dir);
  // rfind(prefix, 0) == 0 checks only the prefix, because the OS message after it can vary.
  EXPECT_EQ(dir.error().to_string().rfind("io error: create key dir: ", 0), 0u) << dir.error().to_string();

  // A non-empty directory at the key path makes the final rename fail.
  fs::create_directories(t / "k/machine.key/inside");
  auto ren = signer::persist_key(t / "k/machine.key", s);
  ASSERT_FALSE(ren);
  EXPECT_EQ(ren.error().to_string().rfind("io error: rename key: ", 0), 0u) << ren.error().to_string();
}

// Each draw reads 32 bytes and a zero scalar is rejected, with at most 16 draws. So 16 zero blocks
// use up every attempt, 15 zero blocks then end of file is a short read, 15 zero blocks then 0x07
// bytes succeed on the 16th draw, and 20 bytes is short on the first draw.
TEST(RandomSource, DrawsAtMostSixteenTimes) {
  TempDir t;
  struct Row {
    std::string bytes;
    std::string expected_error;  // empty: success with the key after the zeros
  };
  const std::string key_bytes(32, '\x07');
  const Row rows[] = {
      {std::string(16 * 32, '\0'), "crypto error: could not draw a valid scalar"},
      {std::string(15 * 32, '\0'), "io error: read urandom: failed to fill whole buffer"},
      {std::string(15 * 32, '\0') + key_bytes, ""},
      {std::string(20, '\x07'), "io error: read urandom: failed to fill whole buffer"},
  };
  for (const auto& row : rows) {
    // The same file is overwritten for each row.
    spit(t / "random", row.bytes);
    auto r = signer::generate_secret(t / "random");
    if (row.expected_error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(hex_of(*r), "0707070707070707070707070707070707070707070707070707070707070707");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), row.expected_error);
    }
  }
  auto missing = signer::generate_secret(t / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "io error: open urandom: No such file or directory (os error 2)");

  // With a source of only invalid keys, no key file is written and an old
  // unusable one stays.
  spit(t / "zeros", std::string(16 * 32, '\0'));
  spit(t / "machine.key", "garbage");
  // The crypto error comes before anything is written, so "garbage" stays in place.
  auto r = RealMachineSigner(t / "zeros").load_or_create(t / "machine.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SysError::Kind::Crypto);
  EXPECT_EQ(slurp(t / "machine.key"), "garbage");
}

TEST(Hex32, DecodeAndValidate) {
  EXPECT_TRUE(signer::decode_hex32(kValid));
  // Uppercase digits decode; range checks are left to validate_secret.
  EXPECT_TRUE(signer::decode_hex32(std::string(64, 'F')));
  EXPECT_FALSE(signer::decode_hex32(std::string(63, '0')));
  EXPECT_FALSE(signer::decode_hex32(std::string(65, '0')));
  EXPECT_FALSE(signer::decode_hex32(" " + std::string(63, '0')));
  EXPECT_FALSE(signer::decode_hex32(std::string(62, '0') + "0x"));
  // decode_hex32 accepts zero and n as plain bytes; only validate_secret rejects them.
  EXPECT_FALSE(signer::validate_secret(signer::decode_hex32(std::string(64, '0')).value()));
  EXPECT_FALSE(signer::validate_secret(signer::decode_hex32(kOrder).value()));
  std::string below = kOrder;
  // Changing n's last digit from 1 to 0 gives n minus 1, the largest scalar that must still pass.
  below.back() = '0';
  EXPECT_TRUE(signer::validate_secret(signer::decode_hex32(below).value()));
}

}  // namespace
}  // namespace tavrin::sys
