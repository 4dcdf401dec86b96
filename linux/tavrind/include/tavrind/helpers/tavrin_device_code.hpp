#pragma once
// `tavrin-device-code`: shows this computer's device code to a parent, as a
// big QR code in a browser page when `qrencode` and `xdg-open` are there, and
// always as text in a dialog.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tavrin/sys/process.hpp"

namespace tavrind::helpers::tavrin_device_code {

namespace fs = std::filesystem;

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-device-code  (shows this computer's pairing code)\n";

inline constexpr std::string_view kTitle = "--title=Tavrin — This Device's Code";
inline constexpr std::string_view kPngName = "tavrin-device-code.png";
inline constexpr std::string_view kHtmlName = "tavrin-device-code.html";

inline constexpr std::chrono::milliseconds kBrowserWait{5000};

struct Paths {
  fs::path device_pub = "/var/lib/tavrin/device.pub";
  // Where the user's own output directory, "tavrin-device-code-<uid>", is
  // kept when XDG_RUNTIME_DIR is unset.
  fs::path tmp = "/tmp";

  static Paths under(const fs::path& root);
};

// The one-line page that frames the QR image and the grouped code.
std::string page_html(std::string_view grouped);

// The whole program. `runtime_dir` is XDG_RUNTIME_DIR (unset or empty: the
// user's own directory under Paths::tmp, made once and reused). The dialog
// says the browser opened only when xdg-open ended with status 0 or still
// runs after `browser_wait`. Returns the exit status.
int main(const Paths& paths, const std::optional<std::string>& runtime_dir,
         const tavrin::sys::process::ProcessRunner& runner, std::ostream& err,
         std::chrono::milliseconds browser_wait = kBrowserWait);

}  // namespace tavrind::helpers::tavrin_device_code
