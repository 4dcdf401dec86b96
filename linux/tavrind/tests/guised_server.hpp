#pragma once
// A child's process that passes for root's X server: started as a test
// uid, it sets its executable link to a root file and its command line to
// a server's from a user namespace of its own, without an exec
// (xorg_guise.c, TAVRIND_TEST_XORG_GUISE). Killed by its pid when dropped.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "started_as.hpp"

namespace tavrind::testing {

class GuisedServer {
 public:
  // None where the kernel refuses the child a user namespace or the map.
  static std::optional<GuisedServer> start(uid_t uid, const std::filesystem::path& exe,
                                           const std::vector<std::string>& argv) {
    std::string words;
    for (const auto& a : argv) words += (words.empty() ? "" : "\n") + a;
    const pid_t pid = start_as(uid, {"/usr/bin/env", std::string("LD_PRELOAD=") + TAVRIND_TEST_XORG_GUISE,
                                     "XGUISE_EXE=" + exe.string(), "XGUISE_ARGV=" + words, "/bin/sleep", "100000"});
    if (pid <= 0) throw std::runtime_error("fork failed");
    // Waits on the change itself, however long a loaded machine takes.
    int status = 0;
    for (;;) {
      if (proc::read_exe_link(static_cast<std::uint32_t>(pid)) == exe.string()) return GuisedServer(pid);
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    throw std::runtime_error("the guised process ended with status " + std::to_string(status));
  }
  GuisedServer(GuisedServer&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  GuisedServer& operator=(GuisedServer&&) = delete;
  ~GuisedServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  explicit GuisedServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace tavrind::testing
