#pragma once
// Learning-site browsers: the fixed flags that pin a browser window to one
// site, and the rules that tell a sanctioned launch of a site app from any
// other Chromium-family process. Pure functions of a process's facts and the
// learning apps, apart from BrowserBinaries::installed().
//
// A sanctioned browser is exactly: a runtime program as the first word, one
// "--user-data-dir=" argument and the three fixed flags of one site app in any
// order, nothing else; its executable must be a root-owned file that is one
// of the known browser binaries, because argv[0] is whatever the process
// chose to put there. Debian's /usr/bin/chromium is a shell script that
// starts /usr/lib/chromium/chromium with flags of its own, so that binary is
// also accepted as the first word when it is the executable itself.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/learning.hpp"

namespace tavrind::policy::site_app {

// The programs a learning site is started through, in the order they are
// looked for.
inline constexpr std::array<std::string_view, 3> kRuntimePrograms{
    "/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome-stable"};
// The browser binary behind Debian's /usr/bin/chromium script.
inline constexpr std::string_view kDebianChromium = "/usr/lib/chromium/chromium";
// The binary behind Google's /usr/bin/google-chrome-stable script.
inline constexpr std::string_view kGoogleChrome = "/opt/google/chrome/chrome";

inline constexpr std::string_view kUnsanctionedRuntime = "site-app runtime (unsanctioned)";

// "MAP * ~NOTFOUND" followed by ", EXCLUDE d, EXCLUDE *.d" for each domain.
std::string resolver_pin(std::span<const std::string> domains);

// "--app=<url>", "--class=tavrin-<id>", "--host-resolver-rules=<pin>".
std::vector<std::string> fixed_flags(const tavrin::proto::LearningApp& app);

// "{dir}/{id}.json": the launch manifest of a learning app.
std::string manifest_path(std::string_view id, std::string_view dir = "/var/lib/tavrin/learn");

// "{home}/.local/share/tavrin/learn/{id}", every "/" at the home's end
// removed first.
std::string profile_dir(std::string_view home, std::string_view id);

// The browser command of one learning app: the program, its three fixed
// flags and "--user-data-dir=" with the app's profile. Never empty.
std::vector<std::string> sanctioned_argv(std::string_view runtime, const tavrin::proto::LearningApp& app,
                                         std::string_view home);

// The executable files a sanctioned learning browser may run from.
class BrowserBinaries {
 public:
  explicit BrowserBinaries(std::vector<std::string> paths);
  // The resolved targets of the runtime programs that exist, plus
  // kDebianChromium and kGoogleChrome. Reads the file system.
  static BrowserBinaries installed();
  bool contains(std::string_view exe) const;

 private:
  std::vector<std::string> paths_;
};

// The facts the rules read about one process. `exe` is the target of its
// executable link, `exe_uid` the owner of that file.
struct ProcessView {
  std::span<const std::string> argv;
  std::optional<std::string_view> exe;
  std::optional<std::uint32_t> exe_uid;
  // `argv` lacks words that were not read: never an exact launch.
  bool argv_cut = false;
};

// The id of the first site app among `apps` that the process is the exact
// launch of, or none.
std::optional<std::string> sanctioned_app_id(const ProcessView& proc, std::span<const tavrin::proto::LearningApp> apps,
                                             const BrowserBinaries& binaries);
bool is_sanctioned(const ProcessView& proc, std::span<const tavrin::proto::LearningApp> apps,
                   const BrowserBinaries& binaries);
// Whether a command line whose first word is `first` can be a sanctioned
// launch at all: only then do its other words matter to sanctioned_app_id.
bool may_be_launch(std::string_view first);

// A Chromium-family process: a runtime program as the first word, or an
// executable that is one of them, kGoogleChrome, or ends in "/chromium".
bool is_runtime_process(std::span<const std::string> argv, std::optional<std::string_view> exe);

// Why the sweep ends a process, or none to leave it: sanctioned processes
// never; a runtime process while the user has learning sites (sweeping) as
// kUnsanctionedRuntime; else the blocked reason the caller found.
std::optional<std::string> sweep_decision(bool sanctioned, bool sweeping, bool runtime,
                                          std::optional<std::string_view> blocked_reason);

}  // namespace tavrind::policy::site_app
