#pragma once
// Process and file helpers for the panel's tests.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::lock::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_file(const std::string& path, const std::string& body, int mode = 0644);
bool exists(const std::string& path);

// A clean environment for a child: PATH and HOME of the test, plus `extra`.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra,
                                   const std::string& path_prefix = "");

// Starts a program; its stdout and stderr go to `log` (appended), stdin is /dev/null.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);
// Waits for the pid to end within the time; its exit status (or 128+signal), nullopt on time-out.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds within);
// SIGKILL, then reap.
void kill_and_reap(pid_t pid);

struct Run {
  int status = -1;
  std::string output;
};
// Runs to the end (at most 30 s) and returns its status and combined output.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Polls the file until it holds the text; false after the time.
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds within);
// Occurrences of the text in the file.
std::size_t count_text(const std::string& path, const std::string& text);

// A program found on PATH, or empty.
std::string which(const std::string& name);

}  // namespace tavrin::lock::testing
