// Commands against real programs: a fake pkexec first on PATH maps
// /usr/sbin/<helper> to a fake helper beside it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "fakes.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::console {
namespace {

namespace process = sys::process;
namespace json = primitives::json;

class Helpers : public ::testing::Test {
 protected:
  Helpers() : runner_(make_env()) {
    std::filesystem::create_directories(root_.dir() / "limits.d");
    root_.write("passwd", "anna:x:1000:1000::/home/anna:/bin/bash\n");
    fake("pkexec",
         "[ \"$1\" = env ] && shift\n"
         "while case \"$1\" in *=*) true;; *) false;; esac; do export \"$1\"; shift; done\n"
         "prog=\"$FAKE_SBIN/$(basename \"$1\")\"; shift\n"
         "exec \"$prog\" \"$@\"\n");
  }

  std::vector<std::string> make_env() {
    auto env = process::env_with_path_first(bin().string());
    env.push_back("FAKE_SBIN=" + bin().string());
    return env;
  }
  std::filesystem::path bin() const { return root_.dir() / "bin"; }
  void fake(const std::string& name, const std::string& body) {
    root_.write("bin/" + name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin() / name, std::filesystem::perms::owner_all);
  }
  Context ctx() { return Context{runner_, env_, wall_, mono_, invite_, root_.paths()}; }

  testing::TempRoot root_;
  process::RealProcessRunner runner_;
  testing::FakeEnvironment env_;
  testing::FakeWall wall_;
  testing::FakeMono mono_;
  InviteState invite_;
};

TEST_F(Helpers, RefreshIsAnsweredWhileAPasswordPromptIsOpen) {
  fake("tavrin-setup", "sleep 5\n");
  std::atomic<bool> setup_done = false;
  testing::RecordingSink setup_sink;
  std::thread setup([&] {
    handle_command(ctx(), R"({"cmd":"setup","user":"anna"})", setup_sink);
    setup_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"refresh"})", sink);
  EXPECT_FALSE(setup_done);
  ASSERT_EQ(sink.events.size(), 1u);
  setup.join();
  ASSERT_EQ(setup_sink.events.size(), 2u);
  EXPECT_EQ(setup_sink.events[0], toast_script("Tavrin is set up.", "ok"));
}

TEST_F(Helpers, InvalidUtf8FromAHelperShowsAsReplacement) {
  fake("tavrin-time", "printf 'Added \\377 minutes.\\n'\n");
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"adjust","user":"anna","minutes":5})", sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], toast_script("Added \xEF\xBF\xBD minutes.", "ok"));
}

TEST_F(Helpers, InviteShowsItsPicture) {
  root_.write("pair-token.json", "{}");
  fake("tavrin-pair-invite", "echo 'tavrin://pair?k=1'\n");
  fake("qrencode", "echo '<?xml version=\"1.0\"?>'; echo \"<svg>$(cat)</svg>\"\n");
  testing::RecordingSink sink;
  handle_command(ctx(), R"({"cmd":"invite"})", sink);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0], toast_script("Scan this with your phone.", "ok"));
  auto& s = sink.events[1];
  auto snap = json::parse_value(s.substr(16, s.size() - 18));
  ASSERT_TRUE(snap) << s;
  EXPECT_EQ((*snap)["invited"], true);
  EXPECT_EQ((*snap)["secsLeft"], 600);
  EXPECT_EQ((*snap)["qr"], "<svg>tavrin://pair?k=1</svg>\n");
}


// Another account's view of every process: it reads each /proc/<pid>/cmdline
// and /proc/<pid>/environ it may read, again and again, counting the passes
// in which each needle turned up. Runs as `uid` in a child process until the
// stop pipe closes.
class ProcWatcher {
 public:
  struct Seen {
    long passes = 0;
    long hits[2] = {0, 0};
  };

  ProcWatcher(uid_t uid, std::string needle, std::string canary) {
    int stop[2], result[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return;
    // The passes so far, shared with the watcher as it goes.
    void* shared = ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    live_ = new (shared) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(result[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(3);
      const std::string needles[2] = {needle, canary};
      Seen seen;
      for (;;) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        bool found[2] = {false, false};
        if (DIR* d = ::opendir("/proc")) {
          while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            for (const char* file : {"cmdline", "environ"}) {
              const std::string body = read_proc(std::string("/proc/") + e->d_name + "/" + file);
              for (int i = 0; i < 2; ++i) found[i] = found[i] || body.find(needles[i]) != std::string::npos;
            }
          }
          ::closedir(d);
        }
        ++seen.passes;
        live_->store(seen.passes);
        for (int i = 0; i < 2; ++i) seen.hits[i] += found[i] ? 1 : 0;
      }
      (void)!::write(result[1], &seen, sizeof seen);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(result[1]);
    stop_ = stop[1];
    result_ = result[0];
  }
  ~ProcWatcher() {
    (void)finish();
    if (live_) ::munmap(live_, sizeof(std::atomic<long>));
  }
  bool started() const { return pid_ > 0; }
  // How many passes the watcher has made so far.
  long passes() const { return live_ ? live_->load() : 0; }

  // Stops the watcher and returns what it saw; none when it failed.
  std::optional<Seen> finish() {
    if (pid_ <= 0) return std::nullopt;
    ::close(stop_);
    Seen seen;
    const bool got = ::read(result_, &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::close(result_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return seen;
  }

 private:
  static std::string read_proc(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1u << 20);) out.append(buf, n);
    ::close(fd);
    return out;
  }

  pid_t pid_ = -1;
  std::atomic<long>* live_ = nullptr;
  int stop_ = -1;
  int result_ = -1;
};

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned b = rd() & 0xff;
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

TEST_F(Helpers, InviteTokenNeverReachesACommandLineOrEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch as another account";
  const std::string token = random_hex(16);
  const std::string canary = "canary-" + random_hex(8);
  const std::string device(64, 'd');
  const auto log = root_.dir() / "started.log";
  // Every program the console starts records its words and its whole
  // environment before doing its part; qrencode is the real one, a moment
  // late so that a watcher cannot miss it.
  const std::string record =
      "{ printf '%s\\n' \"$(basename \"$0\") $*\"; tr '\\0' '\\n' < /proc/$$/environ; echo; } >> '" +
      log.string() + "'\n";
  std::string real_qrencode;
  for (auto dir : {"/usr/bin", "/bin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/qrencode").c_str(), X_OK) == 0) real_qrencode = std::string(dir) + "/qrencode";
  if (real_qrencode.empty()) GTEST_SKIP() << "qrencode is not installed";
  fake("pkexec", record +
                     "[ \"$1\" = env ] && shift\n"
                     "while case \"$1\" in *=*) true;; *) false;; esac; do export \"$1\"; shift; done\n"
                     "prog=\"$FAKE_SBIN/$(basename \"$1\")\"; shift\n"
                     "exec \"$prog\" \"$@\"\n");
  fake("tavrin-pair-invite", record + "echo 'tavrin://pair?m=" + device + "&t=" + token + "'\n");
  fake("qrencode", record + "sleep 0.2\nexec " + real_qrencode + " \"$@\"\n");
  fake("tavrin", record + "exit 0\n");
  root_.write("pair-token.json", "{}");
  env_.vars = {{"DISPLAY", ":7"}, {"XAUTHORITY", "/home/anna/.Xauthority"}, {"USER", "anna"}};

  // A process that shows the canary on its command line proves that the
  // watcher reads other accounts' processes.
  process::Command decoy;
  decoy.program = "sh";
  decoy.args = {"-c", "sleep 30; :", canary};
  auto decoy_child = process::RealProcessRunner().spawn(decoy);
  ASSERT_TRUE(decoy_child);

  ProcWatcher watcher(65534, token, canary);
  ASSERT_TRUE(watcher.started());
  testing::RecordingSink first;
  handle_command(ctx(), R"({"cmd":"invite"})", first);
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events[0], toast_script("Scan this with your phone.", "ok"));
  // The page asks for a snapshot every second while it waits for the phone;
  // here faster, with the child's asks in between, for as long as the
  // watcher needs for more than ten passes on a loaded machine.
  std::string last_snapshot;
  for (int i = 0; i < 12 || (watcher.passes() <= 10 && i < 400); ++i) {
    testing::RecordingSink sink;
    handle_command(ctx(), i % 4 == 3 ? R"({"cmd":"ask","minutes":15})" : R"({"cmd":"refresh"})", sink);
    last_snapshot = sink.events.back();
  }
  auto seen = watcher.finish();
  ::kill(-(*decoy_child)->pid(), SIGKILL);  // the decoy's group: its shell and the sleep
  (*decoy_child)->kill();
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->passes, 10);
  EXPECT_EQ(seen->hits[1], seen->passes) << "the watcher missed the decoy";
  EXPECT_EQ(seen->hits[0], 0) << "the token was readable by another account in " << seen->hits[0] << " of "
                              << seen->passes << " passes";

  // The real qrencode drew the invite from its standard input.
  auto snap = json::parse_value(last_snapshot.substr(16, last_snapshot.size() - 18));
  ASSERT_TRUE(snap) << last_snapshot;
  EXPECT_EQ((*snap)["invited"], true);
  ASSERT_TRUE((*snap)["qr"].is_string());
  EXPECT_TRUE((*snap)["qr"].get<std::string>().starts_with("<svg"));

  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  const std::string started = all.str();
  for (auto program : {"pkexec env DISPLAY=:7", "tavrin-pair-invite", "qrencode -t SVG", "tavrin ask-for-more"})
    EXPECT_NE(started.find(program), std::string::npos) << program << " was not started:\n" << started;
  EXPECT_EQ(started.find(token), std::string::npos) << started;
}

}  // namespace
}  // namespace tavrin::console
