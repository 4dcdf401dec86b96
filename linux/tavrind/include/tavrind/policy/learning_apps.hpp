#pragma once
// Learning-site launchers and their manifests.
//
// For each wanted learning site the system keeps a launcher
// "tavrin-learn-<id>.desktop" in the application menu and a manifest
// "<id>.json" that `tavrin-learn` reads, as the child, to start the site in
// a Chromium-family browser. `reconcile` makes the files on disk match the
// wanted sites; what is on disk is its only state. Only launchers named
// "tavrin-learn-*.desktop" and only manifests of the learning directory are
// ever removed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/learning.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrind::policy::learning_apps {

namespace fs = std::filesystem;

// The browser programs a learning site may run in, in order of preference.
inline constexpr std::string_view kRuntimePrograms[] = {"/usr/bin/chromium", "/usr/bin/chromium-browser",
                                                       "/usr/bin/google-chrome-stable"};
inline constexpr std::string_view kLauncherProgram = "/usr/lib/tavrin/tavrin-learn";

// One thing reconcile did, named by the launcher's file name.
struct LearnAction {
  enum class Kind { Wrote, Removed, SkippedNoChromium };
  Kind kind;
  std::string file;

  // The kind's name and the file name as a quoted string literal:
  // Wrote("tavrin-learn-reading.desktop").
  std::string debug_text() const;
  friend bool operator==(const LearnAction&, const LearnAction&) = default;
};

// Where reconcile reads and writes. Called from the main loop only.
class LearnFs {
 public:
  LearnFs() = default;
  LearnFs(const LearnFs&) = delete;
  LearnFs& operator=(const LearnFs&) = delete;
  virtual ~LearnFs() = default;

  virtual std::vector<std::string> list_launchers() const = 0;
  virtual std::optional<std::string> read_launcher(const std::string& name) const = 0;
  virtual tavrin::sys::SysResult<void> write_launcher(const std::string& name, std::string_view text) const = 0;
  virtual tavrin::sys::SysResult<void> remove_launcher(const std::string& name) const = 0;
  virtual std::vector<std::string> list_manifests() const = 0;
  virtual std::optional<std::string> read_manifest(const std::string& id) const = 0;
  virtual tavrin::sys::SysResult<void> write_manifest(const std::string& id, std::string_view text) const = 0;
  virtual tavrin::sys::SysResult<void> remove_manifest(const std::string& id) const = 0;
  // The first browser program that exists (links followed).
  virtual std::optional<std::string> runtime_path() const = 0;
};

struct LearnPaths {
  fs::path applications = "/usr/share/applications";
  fs::path manifests = "/var/lib/tavrin/learn";
  std::vector<fs::path> runtimes{std::begin(kRuntimePrograms), std::end(kRuntimePrograms)};
};

// Launchers and manifests are replaced whole through a temporary sibling and
// a rename, so `tavrin-learn` never reads half a manifest; both get mode
// 0666 less the umask (the child reads the manifest). A written launcher is
// followed by `update-desktop-database -q <applications>`, awaited, its
// outcome ignored.
class RealLearnFs final : public LearnFs {
 public:
  explicit RealLearnFs(LearnPaths paths = {},
                       const tavrin::sys::process::ProcessRunner& runner = tavrin::sys::process::system_runner())
      : paths_(std::move(paths)), runner_(runner) {}

  std::vector<std::string> list_launchers() const override;
  std::optional<std::string> read_launcher(const std::string& name) const override;
  tavrin::sys::SysResult<void> write_launcher(const std::string& name, std::string_view text) const override;
  tavrin::sys::SysResult<void> remove_launcher(const std::string& name) const override;
  std::vector<std::string> list_manifests() const override;
  std::optional<std::string> read_manifest(const std::string& id) const override;
  tavrin::sys::SysResult<void> write_manifest(const std::string& id, std::string_view text) const override;
  tavrin::sys::SysResult<void> remove_manifest(const std::string& id) const override;
  std::optional<std::string> runtime_path() const override;

  const LearnPaths& paths() const { return paths_; }

 private:
  LearnPaths paths_;
  const tavrin::sys::process::ProcessRunner& runner_;
};

// "tavrin-learn-{id}.desktop"
std::string launcher_name(std::string_view id);
// The nine-line launcher of a site.
std::string launcher_text(const tavrin::proto::LearningApp& app);
// {"runtime": …, "app": …}, two-space pretty, no final newline.
std::string manifest_text(std::string_view runtime, const tavrin::proto::LearningApp& app);

// The manifest as `tavrin-learn` reads it: "runtime" and "app" required,
// other keys ignored, a key given twice refused.
struct LaunchManifest {
  std::string runtime;
  tavrin::proto::LearningApp app;

  static tavrin::primitives::json::Result<LaunchManifest> read_json(const tavrin::primitives::json::Value& v,
                                                                    const tavrin::primitives::json::Ctx& ctx);
};

// The browser command of a manifest's text for this home directory, or
// "not a valid launch manifest: {}" with the reader's message.
std::expected<std::vector<std::string>, std::string> launch_argv_from_manifest(std::string_view text,
                                                                                std::string_view home);

// Writes what is missing or changed, removes what is no longer wanted, and
// returns what it did, in order. Only "site" apps with a slug id count as
// wanted; without a browser runtime nothing is written (SkippedNoChromium
// per site) but stale files still go. Failed file operations are left out
// of the result and found again by the next call. Never fails.
std::vector<LearnAction> reconcile(const std::vector<tavrin::proto::LearningApp>& apps, const LearnFs& fs);

}  // namespace tavrind::policy::learning_apps
