#pragma once
// `tavrin-learn <app-id>`: becomes the sanctioned browser of one learning
// app, in the exact form the daemon's site-app rule accepts, so the daemon
// never ends it.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrind::helpers::tavrin_learn {

namespace fs = std::filesystem;

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-learn <app-id>\n";

struct Paths {
  fs::path manifests = "/var/lib/tavrin/learn";
  fs::path proc_status = "/proc/self/status";
  fs::path passwd = "/etc/passwd";
  // Where the browser files are looked at ("/" in production).
  fs::path root = "/";

  static Paths under(const fs::path& root);
};

// The home directory of `uid` from passwd text: the first line of at least
// six fields whose third reads as the uid and whose sixth is not empty.
std::optional<std::string> passwd_home(std::string_view passwd, std::uint32_t uid);

// The program to execute for a manifest's runtime: Debian's chromium
// wrapper script is replaced by the root-owned binary it would start.
std::string browser_program(const std::string& runtime, const fs::path& root);

// Replaces the process image; returns only on failure, with the errno.
using Exec = std::function<int(const std::string& program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env)>;

// The program; returns an exit status only when the browser was not
// started. `env` is the process environment ("NAME=value").
int main(const Paths& paths, std::span<const std::string> args, const std::vector<std::string>& env,
         const Exec& exec, std::ostream& err);

}  // namespace tavrind::helpers::tavrin_learn
