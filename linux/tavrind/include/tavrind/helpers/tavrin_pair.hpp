#pragma once
// `tavrin-pair`: pairs this computer with a guardian from the guardian's
// connect link. With "--link" it runs without dialogs and reports on
// standard error; without it, it asks through zenity. The effects come in
// one order: the child's subject, the pairing file, the service restart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/error.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace tavrind::helpers::tavrin_pair {

namespace fs = std::filesystem;

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-pair --link <bunker://…> [--subject <hex>]\n"
    "usage: tavrin-pair  (no options: pair through dialogs, for an administrator at the screen)\n";

struct Paths {
  fs::path device_pub = "/var/lib/tavrin/device.pub";
  fs::path pairing = "/var/lib/tavrin/pairing.json";
  fs::path limits_dir = "/etc/tavrin/limits.d";
  fs::path urandom = "/dev/urandom";

  static Paths under(const fs::path& root);
};

struct Context {
  const Paths& paths;
  const tavrin::sys::process::ProcessRunner& runner;  // systemctl, as root
  const helpers::helper_io::Dialogs& dialogs;                  // every dialog
  std::uint64_t now;
  std::ostream& err;
};

// 64 lower-case hexadecimal digits from the random device; none when it
// cannot be read in full.
std::optional<std::string> mint_local_subject(const fs::path& device = "/dev/urandom");

// Replaces the pairing file through "{}.tmp", mode 0644; directories made
// on the way get 0755.
tavrin::sys::SysResult<void> write_pairing(const fs::path& path, const std::string& text);

int headless_pair(const Context& cx, std::span<const std::string> args);
// The program: the headless mode when any argument is "--link", else the
// dialogs. Returns the exit status.
int main(const Context& cx, std::span<const std::string> args);

}  // namespace tavrind::helpers::tavrin_pair
