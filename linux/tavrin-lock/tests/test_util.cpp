/*
 * Helpers for tests that drive the program as a child process and inspect the files it leaves
 * behind. run() is the usual entry: it makes a scratch directory for a log, calls start() to spawn
 * the child with stdin from /dev/null and stdout and stderr appended to that log, polls
 * wait_exit() for up to 30 s, and kills and reaps on timeout. child_env() builds the small
 * environment passed to start(), and the file helpers read back what the child wrote. TempDir
 * removes its directory tree when it goes out of scope, so paths inside it are only valid for that
 * scope.
 */
#include "test_util.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tavrin::lock::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrin-lock-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX suffix in place, which is why it is given the string's writable
  // buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; removal failures are ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which lets wait_for_text keep polling
  // until it appears.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return {s.begin(), s.end()};
}

void write_file(const std::string& path, const std::string& body, int mode) {
  {
    // The inner scope closes the stream before chmod, so the body is flushed first.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> child_env(const std::map<std::string, std::string>& extra, const std::string& path_prefix) {
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  if (!path_prefix.empty()) p = path_prefix + ":" + p;
  // Only PATH and HOME are inherited from this process; any key in `extra`, including PATH or
  // HOME, replaces them.
  if (!extra.contains("PATH")) env.push_back("PATH=" + p);
  if (const char* home = std::getenv("HOME"); home && !extra.contains("HOME")) env.push_back(std::string("HOME=") + home);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  std::vector<char*> args;
  // posix_spawnp takes char* arrays; the strings outlive the call, so pointing at their buffers is
  // enough.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Applied in order after fd 1 is opened, so stderr shares the log and both streams land in one
  // file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // SIGPIPE is reset to its default in the child and its signal mask cleared, whatever this
  // process has set.
  sigemptyset(&all);
  sigaddset(&all, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Spawn failure yields -1; run then returns a default Run without waiting.
  if (rc != 0) return -1;
  return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported as 128 plus the signal number, the shell convention.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // EINTR is retried; any other waitpid error, or the deadline, ends with nullopt. Polling is
    // every 20 ms.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_and_reap(pid_t pid) {
  // Guards pid -1 and 0, for which kill would signal every permitted process or the whole process
  // group.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  TempDir dir;
  const std::string log = dir / "out";
  Run r;
  const pid_t pid = start(argv, env, log);
  if (pid < 0) return r;
  // On timeout the child is killed and reaped and r.status keeps Run's default; output is read
  // either way, before the log directory is removed.
  auto st = wait_exit(pid, std::chrono::seconds(30));
  if (!st) {
    kill_and_reap(pid);
  } else {
    r.status = *st;
  }
  r.output = read_file(log);
  return r;
}

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (read_file(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::size_t count_text(const std::string& path, const std::string& text) {
  const std::string s = read_file(path);
  std::size_t n = 0;
  // Each search resumes after the previous match, so matches do not overlap: "aa" occurs twice in
  // "aaaa".
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

std::string which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry means the current directory.
    const std::string p = (dir.empty() ? "." : dir) + "/" + name;
    // The first executable match in PATH order wins; an empty string means none was found.
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace tavrin::lock::testing
