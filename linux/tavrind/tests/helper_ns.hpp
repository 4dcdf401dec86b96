#pragma once
// Real programs inside a private mount namespace that looks like a machine
// of their own: /etc and /var/lib are overlays whose upper layers the test
// writes and reads, /run, /sys/fs/cgroup and /tmp are fresh tmpfs mounts
// filled from (and saved back to) the scratch directory around each run, and
// /dev/console and /dev/tty0 are /dev/null. Fake programs come first on
// PATH. The host's files never change.
//
// Use: add tests/helper_ns.cpp to the test executable's sources, start each
// test with TAVRIN_REQUIRE_NAMESPACE(), and give the programs' paths through
// compile definitions ("$<TARGET_FILE:...>").
//
//   HelperNamespace ns({"zenity", "systemctl"});
//   ns.put("/etc/passwd", "kid:x:1000:1000::/home/kid:/bin/sh\n");
//   ns.answer("zenity", 0, "Pause");
//   auto r = ns.run(NsCommand({TAVRIN_RECOVERY_EXE}).with_env({"PKEXEC_UID=1000"}));
//   EXPECT_EQ(ns.read("/run/tavrin/paused"), "paused\n");
//   EXPECT_EQ(ns.calls("zenity")[0][1], "--list");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys_xvfb.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrind::testing {

namespace fs = std::filesystem;

// One command for HelperNamespace::run, built by chaining:
//   NsCommand({exe, "--user", "kid"}).with_env({"PKEXEC_UID=1000"}).as_uid(1000)
struct NsCommand {
  // argv[0] is a path, or a name looked up on the namespace's PATH.
  explicit NsCommand(std::vector<std::string> argv_) : argv(std::move(argv_)) {}

  // "NAME=value", over the base environment: PATH (the fakes first, then the
  // system's directories), HOME=/root, LANG=C.UTF-8. Nothing else of the
  // test's own environment reaches the command.
  NsCommand& with_env(std::vector<std::string> e) {
    env.insert(env.end(), e.begin(), e.end());
    return *this;
  }
  // Run with this uid and gid (and no supplementary groups), not as root.
  NsCommand& as_uid(std::uint32_t u) {
    uid = u;
    return *this;
  }
  NsCommand& with_umask(mode_t m) {
    umask = m;
    return *this;
  }
  // Bytes on standard input (otherwise /dev/null).
  NsCommand& with_input(std::string bytes) {
    input = std::move(bytes);
    return *this;
  }
  // Shell text run as root inside the namespace just before the command
  // (symbolic links in /run, files that must belong to another uid).
  NsCommand& with_setup(std::string sh) {
    setup = std::move(sh);
    return *this;
  }
  NsCommand& with_deadline(std::chrono::milliseconds d) {
    deadline = d;
    return *this;
  }

  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::optional<std::uint32_t> uid;
  mode_t umask = 022;
  std::optional<std::string> input;
  std::string setup;
  std::chrono::milliseconds deadline{60000};
};

struct NsOutcome {
  int status = -1;  // the exit status; 128 + N after signal N; -1 when it could not be run
  std::string out;
  std::string err;
  bool timed_out = false;
};

class HelperNamespace {
 public:
  // Writes a fake for each name into its own bin directory.
  explicit HelperNamespace(std::vector<std::string> fakes = {"zenity", "systemctl", "pkill"});
  ~HelperNamespace();
  HelperNamespace(const HelperNamespace&) = delete;
  HelperNamespace& operator=(const HelperNamespace&) = delete;

  // Why namespaces cannot be used here (unshare, overlay or tmpfs refused);
  // none when they can. Probed once per process.
  static const std::optional<std::string>& unavailable();

  // The scratch directory (outside /tmp; TAVRIN_NS_SCRATCH or /var/tmp).
  const fs::path& dir() const { return dir_; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path fake_dir() const { return dir_ / "fakes"; }

  // Where a path inside the namespace lives on the host between runs (the
  // upper layer for /etc and /var/lib). Throws for other paths.
  fs::path host(std::string_view inside) const;
  // Writes a file (and its missing directories, 0755) that runs will see.
  void put(std::string_view inside, std::string_view body, mode_t mode = 0644) const;
  // A file as the runs left it; none when it is missing or a run removed it.
  // For /etc and /var/lib only the upper layer counts: what the test put
  // there or a run wrote.
  std::optional<std::string> read(std::string_view inside) const;
  // Permission bits (no symbolic link followed); none when missing.
  std::optional<mode_t> mode(std::string_view inside) const;
  // A managed child's cgroup freeze file, "1\n": the child frozen.
  void add_slice(std::uint32_t uid, std::string_view body = "1\n") const;
  // Every entry of the writable trees (by inside path): "dir 0755",
  // "file 0644 <content>", "link -> <target>", "deleted". Two equal
  // snapshots mean a run changed nothing.
  std::map<std::string, std::string> snapshot() const;

  // Queues one answer of a fake: its exit status and standard output. Every
  // call of the fake takes the next answer (a zenity --info too); with the
  // queue empty a call exits 0 with no output.
  void answer(const std::string& fake, int status, std::string_view out = {});
  // Makes the fake run this shell text (with its arguments) instead of
  // answering from the queue.
  void fake_script(const std::string& fake, std::string_view body) const;
  // Logs these environment variables of each call (see env_calls).
  void log_env(const std::string& fake, const std::vector<std::string>& names) const;
  // Every call of the fake so far, its words in order (the name first).
  std::vector<std::vector<std::string>> calls(const std::string& fake) const;
  // The logged variables of each call ("NAME=value").
  std::vector<std::vector<std::string>> env_calls(const std::string& fake) const;
  // Standard input of the fake's call `n` (from 0), where it was kept.
  std::optional<std::string> stdin_of(const std::string& fake, std::size_t n) const;
  // The fakes' names in the order they were called.
  std::vector<std::string> order() const;

  NsOutcome run(const NsCommand& cmd) const;
  // The same on a fresh pseudo-terminal, as an administrator would type it:
  // the terminal is the command's controlling terminal and all three of its
  // standard streams. `out` is everything the terminal was sent (line ends
  // as the terminal turns them, "\r\n"); `err` stays empty and `input` is
  // not used.
  NsOutcome run_on_terminal(const NsCommand& cmd) const;

 private:
  // The unshare command that runs `cmd` inside (after its setup file is
  // written).
  tavrin::sys::process::Command inside(const NsCommand& cmd) const;

  fs::path dir_;
  std::map<std::string, int> queued_;
};

// Runs `exe` with "--help" and with "-h", each as root and as `uid`, with no
// display: every run must end with 0, print lines beginning with `first` on
// standard output and nothing on standard error, call no fake and change no
// file. The first run that fell short and how, or none.
std::optional<std::string> help_fault(const HelperNamespace& ns, const std::string& exe, std::string_view first,
                                      std::uint32_t uid);

// An Xvfb for real dialogs run inside the namespace, its files in the
// namespace's scratch directory (X reaches it through the abstract socket,
// so the namespace's fresh /tmp does not matter).
class XvfbServer : public tavrin::sys::testing::Xvfb {
 public:
  explicit XvfbServer(const fs::path& dir, std::string_view screen = "1024x768x24") : Xvfb(dir, screen) {}
  // The server's own set, no session bus and HOME=/tmp, so nothing is
  // written to the host's home.
  std::vector<std::string> env() const;
};

// Whether a program is on the search path.
bool on_path(std::string_view program);

// Where the namespace harness's shell script and fakes live in the source tree.
fs::path helper_ns_script();

}  // namespace tavrind::testing

// Skips the test where namespaces are refused, except under CI, where the
// tests run as root and a refusal is a fault of the machine to report.
#define TAVRIN_REQUIRE_NAMESPACE()                                                  \
  do {                                                                              \
    if (const auto& why_ = ::tavrind::testing::HelperNamespace::unavailable()) {    \
      if (std::getenv("CI")) FAIL() << "mount namespace unavailable: " << *why_;    \
      GTEST_SKIP() << "mount namespace unavailable: " << *why_;                     \
    }                                                                               \
  } while (0)
