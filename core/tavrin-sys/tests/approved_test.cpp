/*
 * Tests the store of approved programs, its text rules, bounded reading and the fapolicyd trust
 * step, using temporary directories and fake programs. Each store fixture builds a FakeBin holding
 * chattr, update-desktop-database and fapolicyd-cli. It hands that FakeBin's runner to the code
 * under test and later reads back the argument lists the fakes recorded. The immutable attribute
 * is never really set: a probe replays the recorded chattr calls to say whether "+i" was last
 * applied to a path, and contains() and admit() are judged through it. Admission is driven as
 * inspect, then admit with the hash seen, then contains.
 */
#include "tavrin/sys/approved.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects_test_support.hpp"
#include "tavrin/crypto/crypto.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys::effects {
namespace {

using effects_testing::FakeBin;
using effects_testing::slurp;
using effects_testing::spit;
using effects_testing::TempDir;
using Argvs = std::vector<std::vector<std::string>>;

// Expected inspection hash of a zero-byte file. It is also passed to admit for the oversized
// sparse files, where the size refusal must come before any hash comparison.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Hex SHA-256 digest of a byte string, in the same form inspect() reports. Tests can then name the
// hash of content they wrote without asking the store.
std::string hash_of(const std::string& bytes) {
  auto d = crypto::sha256(bytes);
  return fsutil::hex_bytes(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Capitalises only the hex letters a-f, giving a text that names the same digest but differs byte
// for byte. The store must treat it as a different, non-matching hash.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---------------------------------------------------------------- text rules

TEST(DisplayName, Rules) {
  // Each row is a display name and whether validate_display_name accepts it. The limit counts
  // bytes, not characters: 64 two-byte é pass at 128 bytes, 65 fail at 130, and 128 'a' pass while
  // 129 fail. A slash, any "..", C0 and C1 controls, DEL and invalid UTF-8 are refused. A lone
  // ".", a no-break space and non-Latin text with an emoji pass.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\xC3\xA9";  // é: 128 bytes
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\xC3\xA9";  // 130 bytes
         return s;
       }(),
       false},
      {"", false},
      {"a/b", false},
      {"..", false},
      {"x..y", false},
      {"tab\there", false},
      {std::string("nul\0", 4), false},
      {"del\x7F", false},
      {"c1\xC2\x85", false},   // U+0085
      {"c1\xC2\x9F", false},   // U+009F
      {"nbsp\xC2\xA0", true},  // U+00A0 is no control
      {"bad\xFF", false},      // not UTF-8
      {".", true},
      {"Paint 2", true},
      {"Мир 🎨", true},
  };
  // debug_quote keeps the failure message readable, since several names hold control or invalid
  // bytes.
  for (const auto& c : cases) EXPECT_EQ(validate_display_name(c.name), c.ok) << primitives::text::debug_quote(c.name);
}

TEST(DesktopEscape, DoublesBackslashesAndDropsLineBreaks) {
  // Each backslash is doubled and CR and LF vanish, so "a\b\nc\rd" becomes "a\\bcd".
  EXPECT_EQ(desktop_escape("a\\b\nc\rd"), "a\\\\bcd");
  // Quotes, percent, semicolon, equals and brackets pass through unchanged.
  EXPECT_EQ(desktop_escape("50% \"off\" ;=[]"), "50% \"off\" ;=[]");
  // Two backslashes around a newline become four backslashes with nothing between them.
  EXPECT_EQ(desktop_escape("\\\n\\"), "\\\\\\\\");
}

// ---------------------------------------------------------------- reading

TEST(ReadBytes, OneRegularFileWithoutFollowingLinks) {
  TempDir t;
  // An embedded NUL and a 0xFF byte check that the read is binary and keeps all 7 bytes.
  spit(t / "prog", std::string("bytes\0\xFF", 7));
  spit(t / "real", "target");
  fs::create_symlink(t / "real", t / "link");
  fs::create_directories(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(read_bytes(t / "prog").value(), std::string("bytes\0\xFF", 7));
  EXPECT_EQ(read_bytes(t / "missing").error(), SysError::not_found());
  // A link as the last component fails with errno 40, the refusal to follow it, instead of
  // returning the target's "target".
  EXPECT_EQ(read_bytes(t / "link").error().to_string(),
            "io error: read: Too many levels of symbolic links (os error 40)");
  // Directories and FIFOs are refused as not regular. The test would hang if opening the FIFO
  // waited for a writer.
  EXPECT_EQ(read_bytes(t / "dir").error().to_string(), "io error: read: not a regular file");
  EXPECT_EQ(read_bytes(t / "fifo").error().to_string(), "io error: read: not a regular file");
}

// ---------------------------------------------------------------- store

struct StoreFixture : ::testing::Test {
  TempDir t;
  // The fakes live in their own bin directory, and runner comes from that FakeBin, so the programs
  // the store starts are these fakes and are recorded.
  FakeBin bin{t / "bin"};
  process::RealProcessRunner runner = bin.runner();
  fs::path root = t / "state";
  // All three programs exist up front, so each test can tell from the recorded calls which of them
  // ran.
  StoreFixture() {
    bin.add("chattr");
    bin.add("update-desktop-database");
    bin.add("fapolicyd-cli");
  }
  // Where the admitted copy of a hash lands, <root>/approved/<hash>/run, matching bin_path in the
  // defaults test.
  fs::path bin_of(const std::string& hash) const { return root / "approved" / hash / "run"; }
  // The attribute as the fake chattr left it: the last "+i" or "-i" run on
  // the path.
  RealApprovedExecStore::ImmutableProbe probe = [this](const fs::path& p) {
    bool on = false;
    for (const auto& argv : bin.argvs())
      if (argv.size() == 3 && argv[0] == "chattr" && argv[2] == p.string()) on = argv[1] == "+i";
    return on;
  };
};

using RealApprovedStore = StoreFixture;

TEST_F(RealApprovedStore, InspectHashesAndSizesTheBytes) {
  RealApprovedExecStore store(root, true, runner, probe);
  spit(t / "empty", "");
  // Hash and size come from the content alone: zero bytes give size 0 and kEmptyHash.
  EXPECT_EQ(store.inspect(t / "empty").value(), (Inspection{kEmptyHash, 0}));
  spit(t / "abc", "abc");
  EXPECT_EQ(store.inspect(t / "abc").value(),
            (Inspection{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3}));
  // A missing path is not_found, not a generic io error.
  EXPECT_EQ(store.inspect(t / "nope").error(), SysError::not_found());
}

// Both inspections read the file in pieces, with the checks of read_bytes:
// a file of several buffers hashes whole, and what read_bytes refuses they
// refuse with the same words (a sparse file past the limit before a byte
// is read).
TEST_F(RealApprovedStore, InspectionsHashInPiecesWithTheChecksOfReading) {
  RealApprovedExecStore store(root, true, runner, probe);
  std::string program;
  // 3 * 65536 + 7 = 196615 bytes, enough for several reads plus an uneven tail. Because 65536 * 31
  // % 251 is 22, not 0, the pattern does not repeat at 64 KiB steps, so a dropped or repeated
  // piece would change the hash.
  for (int i = 0; i < 3 * 65536 + 7; ++i) program += static_cast<char>(i * 31 % 251);
  spit(t / "prog", program);
  spit(t / "real", "target");
  fs::create_symlink(t / "real", t / "link");
  fs::create_directories(t / "dir");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  spit(t / "huge", "");
  // truncate makes a sparse file one byte over kMaxProgramBytes without writing data, so only the
  // file's size can cause the refusal.
  ASSERT_EQ(::truncate((t / "huge").c_str(), static_cast<off_t>(kMaxProgramBytes + 1)), 0);

  const auto d = crypto::sha256(program);
  const Inspection whole{fsutil::hex_bytes(std::span<const std::uint8_t>(d.data(), d.size())), program.size()};
  EXPECT_EQ(store.inspect(t / "prog").value(), whole);
  {
    const int fd = ::open((t / "prog").c_str(), O_RDONLY | O_CLOEXEC);
    // inspect_fd works from an already open descriptor and must reach the same hash and size as
    // the path-based inspect.
    EXPECT_EQ(inspect_fd(fd).value(), whole);
    ::close(fd);
  }
  for (const char* name : {"link", "dir", "fifo", "huge"}) {
    // read_bytes' error for each kind of file is the expected one, so both inspections must match
    // its wording exactly.
    const auto want = read_bytes(t / name).error();
    EXPECT_EQ(store.inspect(t / name).error(), want) << name;
    // O_NONBLOCK lets the test itself open the FIFO without waiting for a writer.
    const int fd = ::open((t / name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    // Opened here through the link, so only the path's inspection sees it.
    if (std::string(name) != "link") {
      EXPECT_EQ(inspect_fd(fd).error(), want) << name;
    }
    ::close(fd);
  }
  // The limit is spelt out in bytes: 1073741824 is 1 << 30, as the size-limit test asserts.
  EXPECT_EQ(store.inspect(t / "huge").error().to_string(), "io error: read: file is larger than 1073741824 bytes");
}

TEST_F(RealApprovedStore, AdmitKeepsAnExactCopyLockedDown) {
  // A shebang script followed by 100000 bytes of 0x01, so the stored copy must match a binary,
  // multi-buffer file byte for byte.
  const std::string program = "#!/bin/sh\necho game\n" + std::string(100000, '\x01');
  spit(t / "home/game", program);
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = store.inspect(t / "home/game").value().hash;
  EXPECT_EQ(store.contains(h).value(), false);

  ASSERT_TRUE(store.admit(t / "home/game", h, AdmitMeta{"Game", "https://example.org", program.size()}).has_value());
  EXPECT_EQ(slurp(bin_of(h)), program);
  struct stat st {};
  ASSERT_EQ(::stat(bin_of(h).c_str(), &st), 0);
  // The copy ends readable and executable by the owner only (0500), and the run.tmp staging file
  // is gone.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_FALSE(fs::exists(root / "approved" / h / "run.tmp"));
  EXPECT_EQ(store.contains(h).value(), true);
  // Exactly one program ran, chattr +i on the copy; admit runs no desktop database update.
  EXPECT_EQ(bin.argvs(), (Argvs{{"chattr", "+i", bin_of(h).string()}}));
}

TEST_F(RealApprovedStore, AdmitWithoutImmutableSetsNoModeAndRunsNothing) {
  spit(t / "prog", "x");
  // With immutable off, admit still copies but sets no 0500 mode and starts no program.
  RealApprovedExecStore store(root, false, runner, probe);
  ASSERT_TRUE(store.admit(t / "prog", hash_of("x"), AdmitMeta{"X", {}, 1}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(bin_of(hash_of("x")).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 07777, 0500u);
  EXPECT_TRUE(bin.calls().empty());
}

TEST_F(RealApprovedStore, AdmitRefusesASymbolicLinkAndOtherFiles) {
  spit(t / "real", "payload");
  fs::create_symlink(t / "real", t / "link");
  fs::create_directories(t / "dir");
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = hash_of("payload");

  // Link, directory and missing source fail with read_bytes' own errors, before anything under
  // root/approved exists and before chattr could run.
  auto r = store.admit(t / "link", h, AdmitMeta{"Game", {}, 7});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io error: read: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(store.admit(t / "dir", h, AdmitMeta{"Game", {}, 7}).error().to_string(),
            "io error: read: not a regular file");
  EXPECT_EQ(store.admit(t / "gone", h, AdmitMeta{"Game", {}, 7}).error(), SysError::not_found());
  EXPECT_FALSE(fs::exists(root / "approved"));
  EXPECT_TRUE(bin.calls().empty());
}

TEST_F(RealApprovedStore, AFileSwappedAfterItWasHashedIsRefused) {
  spit(t / "home/game", "the approved program");
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string approved = store.inspect(t / "home/game").value().hash;

  // Replaced after the guardian saw its hash: by new content, then by a link
  // to a file that does have the approved bytes.
  spit(t / "home/other", "something else");
  // The rename swaps new content in under the same path, so the bytes read now no longer hash to
  // the approved value.
  fs::rename(t / "home/other", t / "home/game");
  EXPECT_EQ(store.admit(t / "home/game", approved, AdmitMeta{"Game", {}, 20}).error(),
            SysError::conflict("hash mismatch"));
  spit(t / "elsewhere", "the approved program");
  fs::remove(t / "home/game");
  fs::create_symlink(t / "elsewhere", t / "home/game");
  // A link to a file holding exactly the approved bytes is still refused: only the file at the
  // path itself may be admitted.
  EXPECT_FALSE(store.admit(t / "home/game", approved, AdmitMeta{"Game", {}, 20}).has_value());

  // Neither attempt leaves a store directory, a trusted hash or a chattr call behind.
  EXPECT_FALSE(fs::exists(root / "approved"));
  EXPECT_EQ(store.contains(approved).value(), false);
  EXPECT_TRUE(bin.calls().empty());
}

// The child turns a directory on the submitted path into a link after the
// request was made. Root must not open what the link leads to: watched
// with inotify, the place it points at sees no open at all, whether it
// holds a FIFO (which a blocking open would hang on) or a file of the same
// name with the approved bytes.
TEST_F(RealApprovedStore, ADirectoryOfThePathTurnedIntoALinkIsNeverFollowed) {
  const std::string program = "the approved program";
  const std::string h = hash_of(program);
  struct Case {
    const char* name;
    bool fifo;
  };
  // Each case rebuilds home and elsewhere from scratch, so the second case does not inherit the
  // first one's rename or link.
  for (const Case c : {Case{"a FIFO", true}, Case{"a file of the same name", false}}) {
    const fs::path home = t / "home", elsewhere = t / "elsewhere";
    fs::remove_all(home);
    fs::remove_all(elsewhere);
    spit(home / "games/game", program);
    fs::create_directories(elsewhere);
    if (c.fifo)
      ASSERT_EQ(::mkfifo((elsewhere / "game").c_str(), 0600), 0);
    else
      spit(elsewhere / "game", program);
    RealApprovedExecStore store(root, true, runner, probe);
    // The hash is taken while games is still a real directory.
    ASSERT_EQ(store.inspect(home / "games/game").value().hash, h) << c.name;

    // games now leads to elsewhere, whose game entry is a FIFO or a file with the approved bytes,
    // so following the link would reach something that passes.
    fs::rename(home / "games", home / "games.old");
    fs::create_directory_symlink(elsewhere, home / "games");
    // The watch is non-blocking: if nothing in elsewhere was opened, read fails with EAGAIN at
    // once, which the checks after admit rely on.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, elsewhere.c_str(), IN_OPEN | IN_ACCESS), 0);

    auto r = store.admit(home / "games/game", h, AdmitMeta{"Game", {}, program.size()});
    ASSERT_FALSE(r.has_value()) << c.name;
    // The same errno 40 arises for a link among the directories, not only the last component, and
    // inspect reports the identical error.
    EXPECT_EQ(r.error().to_string(), "io error: read: Too many levels of symbolic links (os error 40)") << c.name;
    EXPECT_EQ(store.inspect(home / "games/game").error(), r.error()) << c.name;
    // Aligned for inotify_event so the buffer could hold events if any had been queued.
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << c.name << ": something was opened through the link";
    EXPECT_EQ(errno, EAGAIN) << c.name;
    ::close(watch);
    EXPECT_FALSE(fs::exists(root / "approved")) << c.name;
    EXPECT_TRUE(bin.calls().empty()) << c.name;
  }
}

TEST_F(RealApprovedStore, AdmitChecksTheNameFirstAndTheHashExactly) {
  spit(t / "prog", "abc");
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = hash_of("abc");
  // The name is refused before the (missing) source is looked at.
  EXPECT_EQ(store.admit(t / "missing", h, AdmitMeta{"a/b", {}, 3}).error(), SysError::conflict("invalid display name"));
  // A capitalised hash names the same digest yet is refused, as is a 63-character prefix. The
  // requested hash must equal the computed one exactly.
  EXPECT_EQ(store.admit(t / "prog", upper(h), AdmitMeta{"ABC", {}, 3}).error(), SysError::conflict("hash mismatch"));
  EXPECT_EQ(store.admit(t / "prog", h.substr(0, 63), AdmitMeta{"ABC", {}, 3}).error(),
            SysError::conflict("hash mismatch"));
  EXPECT_FALSE(fs::exists(root / "approved"));
}

TEST_F(RealApprovedStore, ContainsNeedsARegularRunFileAndAHash) {
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = hash_of("abc");
  fs::create_directories(root / "approved" / h);
  EXPECT_EQ(store.contains(h).value(), false);  // directory without "run"
  fs::create_directories(root / "approved" / h / "run");
  EXPECT_EQ(store.contains(h).value(), false);  // "run" is no regular file
  // A text that is no hash never reaches outside the store.
  spit(t / "outside/run", "x");
  // root/approved/../../outside/run would lead to t/outside/run, which exists and is regular, so
  // this false cannot come from a missing file.
  EXPECT_EQ(store.contains("../../outside").value(), false);
  EXPECT_EQ(store.contains(upper(h)).value(), false);
}

// An admit killed between the rename and the lock-down leaves a copy
// without the attribute: it is not trusted, and the next admit locks it.
TEST_F(RealApprovedStore, ACopyLeftMutableIsNotTrustedAndTheNextAdmitRepairsIt) {
  spit(t / "home/game", "the approved program");
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = hash_of("the approved program");
  // The copy is put straight at the run path, mode 0644 and no chattr call, as a killed admit
  // would leave it.
  spit(bin_of(h), "the approved program");
  fs::permissions(bin_of(h), fs::perms(0644));
  EXPECT_EQ(store.contains(h).value(), false);

  // The right bytes are already in place, yet admit still ends with mode 0500 and one chattr +i.
  ASSERT_TRUE(store.admit(t / "home/game", h, AdmitMeta{"Game", {}, 20}).has_value());
  EXPECT_EQ(testing::mode_of(bin_of(h)), 0500u);
  EXPECT_EQ(bin.argvs(), (Argvs{{"chattr", "+i", bin_of(h).string()}}));
  EXPECT_EQ(store.contains(h).value(), true);

  // Mode alone is not enough, nor is the attribute alone.
  fs::permissions(bin_of(h), fs::perms(0755));
  // The attribute is recorded, but the mode has been widened to 0755.
  EXPECT_EQ(store.contains(h).value(), false);
  RealApprovedExecStore real_attr(root, true, runner);  // the kernel's attribute: not set here
  fs::permissions(bin_of(h), fs::perms(0500));
  // Mode is back to 0500, but this store's check finds no attribute.
  EXPECT_EQ(real_attr.contains(h).value(), false);
}

TEST_F(RealApprovedStore, TheCopyHasItsFinalModeBeforeItIsRenamed) {
  spit(t / "prog", "abc");
  const std::string h = hash_of("abc");
  // A directory in the copy's place makes the rename fail: the temporary
  // file shows the mode the copy would have had.
  spit(bin_of(h) / "inside", "x");
  RealApprovedExecStore store(root, true, runner, probe);
  auto r = store.admit(t / "prog", h, AdmitMeta{"ABC", {}, 3});
  ASSERT_FALSE(r.has_value());
  // The failure is reported as a rename error, after the copy was written and its mode set.
  EXPECT_TRUE(r.error().to_string().starts_with("io error: rename: ")) << r.error().to_string();
  EXPECT_EQ(testing::mode_of(root / "approved" / h / "run.tmp"), 0500u);
}

// A sparse file claims any size without using the disk.
TEST_F(RealApprovedStore, AFileOverTheSizeLimitIsRefusedBeforeItIsRead) {
  // The limit is exactly 1 GiB; the sizes tried are one byte over it and 8 TiB.
  EXPECT_EQ(kMaxProgramBytes, std::uint64_t{1} << 30);
  RealApprovedExecStore store(root, true, runner, probe);
  for (std::uint64_t size : {kMaxProgramBytes + 1, std::uint64_t{8} << 40}) {
    const fs::path f = t / "home/huge";
    spit(f, "");
    ASSERT_EQ(::truncate(f.c_str(), static_cast<off_t>(size)), 0);
    const std::string want = "io error: read: file is larger than 1073741824 bytes";
    EXPECT_EQ(store.inspect(f).error().to_string(), want) << size;
    // kEmptyHash cannot match these files, but the size refusal comes first, so the error is the
    // size message, not a hash mismatch.
    EXPECT_EQ(store.admit(f, kEmptyHash, AdmitMeta{"Huge", {}, size}).error().to_string(), want) << size;
  }
  EXPECT_FALSE(fs::exists(root / "approved"));
}

// The program comes from the child's home and may be as large as the limit:
// taking it in costs the daemon a fixed buffer, not the program's size.
TEST_F(RealApprovedStore, AdmittingALargeProgramNeverHoldsItInMemory) {
  // 64 MiB written in 1 MiB blocks, four times the 16 MiB the child's peak may grow by.
  constexpr std::size_t kSize = std::size_t{64} << 20;
  const fs::path prog = t / "home/big";
  {
    std::string block(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    fs::create_directories(prog.parent_path());
    FILE* f = std::fopen(prog.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (std::size_t n = 0; n < kSize; n += block.size()) ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(std::fclose(f), 0);
  }
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = store.inspect(prog).value().hash;
  // In a child of its own, whose peak resident size starts where it forks.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Reads VmHWM, the peak resident set in kB, from /proc/self/status; -1 if that line is not
    // found.
    auto peak_kib = [] {
      long kib = -1;
      if (FILE* s = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, s))
          if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(s);
      }
      return kib;
    };
    const long before = peak_kib();
    const bool ok = store.admit(prog, h, AdmitMeta{"Big", {}, kSize}).has_value();
    const long grown = peak_kib() - before;
    ::_exit(!ok ? 2 : before < 0 || grown > 16 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not admitted; 3: the peak grew by more than 16 MiB";
  // The parent checks that the copy the child made hashes back to h.
  EXPECT_EQ(store.inspect(bin_of(h)).value().hash, h);
}

TEST_F(RealApprovedStore, LauncherIsFourLinesWithTheEscapedName) {
  RealApprovedExecStore store(root, true, runner, probe);
  const std::string h = hash_of("abc");
  // The name holds a backslash, a newline and a CR around text shaped like a section header and a
  // key. Escaping keeps it all on the Name line: the backslash doubles and both breaks vanish.
  ASSERT_TRUE(store.launcher(h, "My \\Game\n[Desktop Entry]\rExec=evil").has_value());
  const std::string text = slurp(root / "applications" / (h + ".desktop"));
  EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=My \\\\Game[Desktop Entry]Exec=evil\nExec=" +
                      (root / "approved" / h / "run").string() + "\n");
  EXPECT_FALSE(fs::exists(root / "applications" / (h + ".tmp")));
  // Writing a launcher runs no program (no chattr, no desktop database).
  EXPECT_TRUE(bin.calls().empty());

  // A text that is no hash is refused before a path is built from it, so nothing appears under
  // root/etc.
  EXPECT_EQ(store.launcher("../../etc/x", "Name").error(), SysError::conflict("invalid hash"));
  EXPECT_FALSE(fs::exists(root / "etc"));
}

TEST(RealApprovedExecStoreDefaults, RealValues) {
  // Defaults aim at the real system: /var/lib/tavrin with immutable on.
  RealApprovedExecStore store;
  EXPECT_EQ(store.root(), "/var/lib/tavrin");
  EXPECT_TRUE(store.immutable());
  // bin_path and launcher_path are static, building paths for any root without a store.
  EXPECT_EQ(RealApprovedExecStore::bin_path("/var/lib/tavrin", "ab"), "/var/lib/tavrin/approved/ab/run");
  EXPECT_EQ(RealApprovedExecStore::launcher_path("/var/lib/tavrin", "ab"), "/var/lib/tavrin/applications/ab.desktop");
}

// ---------------------------------------------------------------- trust

using RealTrust = StoreFixture;

TEST_F(RealTrust, AddsTheCopyThenReloads) {
  // RealTrustDb gets only the runner and builds the path under /var/lib/tavrin, not under the
  // fixture's root.
  RealTrustDb trust(runner);
  const std::string h = hash_of("abc");
  ASSERT_TRUE(trust.trust_hash(h).has_value());
  // Two runs in order: add the copy to the trust file named tavrin, then --update. The hash
  // appears only inside the path.
  EXPECT_EQ(bin.argvs(), (Argvs{{"fapolicyd-cli", "--file", "add", "/var/lib/tavrin/approved/" + h + "/run",
                                 "--trust-file", "tavrin"},
                                {"fapolicyd-cli", "--update"}}));
}

TEST_F(RealTrust, AFailedAddStopsBeforeTheReload) {
  bin.set_code("fapolicyd-cli", 1);
  // Standard error is trimmed of surrounding blank lines and spaces before it goes into the
  // message.
  bin.set_err("fapolicyd-cli", "\n  Cannot open /var/lib/tavrin/approved/x/run \n");
  RealTrustDb trust(runner);
  EXPECT_EQ(trust.trust_hash(hash_of("abc")).error().to_string(),
            "io error: fapolicyd trust add failed: Cannot open /var/lib/tavrin/approved/x/run");
  // Only the add ran; --update was never started.
  ASSERT_EQ(bin.calls().size(), 1u);
  EXPECT_EQ(bin.calls()[0].argv[1], "--file");
}

TEST_F(RealTrust, AFailedReloadHasNoDetail) {
  // A fake whose second run fails.
  spit(bin.dir() / "fapolicyd-cli",
       "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (t / "trust.log").string() +
           "'\n[ \"$1\" = --update ] && { echo 'daemon not running' >&2; exit 3; }\nexit 0\n");
  RealTrustDb trust(runner);
  // Unlike a failed add, the reload's standard error is not carried in the message.
  EXPECT_EQ(trust.trust_hash(hash_of("abc")).error(), SysError::io("fapolicyd reload failed"));
  EXPECT_EQ(slurp(t / "trust.log"),
            "--file add /var/lib/tavrin/approved/" + hash_of("abc") + "/run --trust-file tavrin\n--update\n");
}

// With fapolicyd gone and its FIFO left behind, the reload never ends.
TEST_F(RealTrust, AReloadThatNeverEndsIsEndedAtItsDeadline) {
  EXPECT_EQ(RealTrustDb::kReloadDeadline, std::chrono::seconds(60));
  spit(bin.dir() / "fapolicyd-cli", "#!/bin/sh\n[ \"$1\" = --update ] && exec sleep 1000\nexit 0\n");
  // A 300 ms deadline replaces the 60 s default; the fake's --update sleeps 1000 s, so only the
  // deadline can end the call.
  RealTrustDb trust(runner, "/var/lib/tavrin", std::chrono::milliseconds(300));
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(trust.trust_hash(hash_of("abc")).error(),
            SysError::io("fapolicyd reload failed: timed out after 300 ms"));
  // Returning within five seconds shows the sleeping child was not waited for to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
}

TEST_F(RealTrust, MissingProgramAndBadHash) {
  // A PATH holding only an empty directory leaves fapolicyd-cli unfindable, reported with the
  // program name and ENOENT.
  process::RealProcessRunner bare(std::vector<std::string>{"PATH=" + (t / "empty").string()});
  RealTrustDb missing(bare);
  EXPECT_EQ(missing.trust_hash(hash_of("abc")).error().to_string(),
            "io error: fapolicyd-cli: No such file or directory (os error 2)");
  RealTrustDb trust(runner);
  // "--help" is no hash, so it is refused before any program could take it as an option.
  EXPECT_EQ(trust.trust_hash("--help").error(), SysError::conflict("invalid hash"));
  EXPECT_TRUE(bin.calls().empty());
}

}  // namespace
}  // namespace tavrin::sys::effects
