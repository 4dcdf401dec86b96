/*
 * Defines the exact browser command line that runs a site learning app, and checks running
 * processes against it. sanctioned_argv builds the runtime, the flags from fixed_flags, and a
 * profile directory for the app. sanctioned_app_id accepts a process only under three conditions:
 * its first word and executable name a known runtime; the executable is owned by root and is among
 * BrowserBinaries; and its other words, apart from exactly one --user-data-dir, equal some Site
 * app's fixed flags in any order. sweep_decision turns that verdict, runtime detection and any
 * block reason into a reason string or none.
 */
#include "tavrind/policy/site_app.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tavrind::policy::site_app {

namespace proto = tavrin::proto;

namespace {

constexpr std::string_view kUserDataDir = "--user-data-dir=";

bool is_runtime_program(std::string_view s) {
  return std::find(kRuntimePrograms.begin(), kRuntimePrograms.end(), s) != kRuntimePrograms.end();
}

}  // namespace

// Example: domains {"a.org"} give "MAP * ~NOTFOUND, EXCLUDE a.org, EXCLUDE *.a.org". Every host
// fails to resolve except each listed domain and its subdomains.
std::string resolver_pin(std::span<const std::string> domains) {
  std::string out = "MAP * ~NOTFOUND";
  for (const auto& d : domains) out += ", EXCLUDE " + d + ", EXCLUDE *." + d;
  return out;
}

std::vector<std::string> fixed_flags(const proto::LearningApp& app) {
  // An app without a url gets a bare "--app=".
  return {"--app=" + app.url.value_or(""), "--class=tavrin-" + app.id, "--host-resolver-rules=" + resolver_pin(app.domains)};
}

BrowserBinaries::BrowserBinaries(std::vector<std::string> paths) : paths_(std::move(paths)) {}

BrowserBinaries BrowserBinaries::installed() {
  std::vector<std::string> paths;
  for (auto program : kRuntimePrograms) {
    std::error_code ec;
    // Each runtime name is resolved through its symlinks; a name that does not resolve is skipped.
    // The two fixed paths are always added.
    const auto target = std::filesystem::canonical(std::filesystem::path(program), ec);
    if (!ec) paths.push_back(target.string());
  }
  paths.emplace_back(kDebianChromium);
  paths.emplace_back(kGoogleChrome);
  return BrowserBinaries(std::move(paths));
}

bool BrowserBinaries::contains(std::string_view exe) const {
  return std::find(paths_.begin(), paths_.end(), exe) != paths_.end();
}

std::optional<std::string> sanctioned_app_id(const ProcessView& proc, std::span<const proto::LearningApp> apps,
                                             const BrowserBinaries& binaries) {
  const auto& argv = proc.argv;
  // A cut argv is refused, since the words past the cut cannot be checked.
  if (argv.empty() || proc.argv_cut || !may_be_launch(argv[0])) return std::nullopt;
  const bool direct = argv[0] == kDebianChromium && proc.exe == kDebianChromium;
  if (!is_runtime_program(argv[0]) && !direct) return std::nullopt;
  // The executable must be owned by uid 0.
  if (proc.exe_uid != 0u) return std::nullopt;
  if (!proc.exe || !binaries.contains(*proc.exe)) return std::nullopt;
  if (argv.size() < 2) return std::nullopt;
  std::vector<std::string> rest;
  std::size_t data_dirs = 0;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    // A word with this prefix counts whatever its value; exactly one is allowed.
    if (argv[i].starts_with(kUserDataDir))
      ++data_dirs;
    else
      rest.push_back(argv[i]);
  }
  if (data_dirs != 1 || rest.empty()) return std::nullopt;
  // Sorting both sides makes word order irrelevant, but duplicates still count. The first matching
  // Site app in the list wins.
  std::sort(rest.begin(), rest.end());
  for (const auto& app : apps) {
    if (app.kind != proto::LearningAppKind::Site) continue;
    auto flags = fixed_flags(app);
    std::sort(flags.begin(), flags.end());
    if (flags == rest) return app.id;
  }
  return std::nullopt;
}

bool may_be_launch(std::string_view first) { return is_runtime_program(first) || first == kDebianChromium; }

bool is_sanctioned(const ProcessView& proc, std::span<const proto::LearningApp> apps, const BrowserBinaries& binaries) {
  return sanctioned_app_id(proc, apps, binaries).has_value();
}

bool is_runtime_process(std::span<const std::string> argv, std::optional<std::string_view> exe) {
  if (!argv.empty() && is_runtime_program(argv[0])) return true;
  if (!exe) return false;
  // This test is broader than sanctioned_app_id's: any executable path ending in "/chromium"
  // counts as a runtime.
  return is_runtime_program(*exe) || *exe == kGoogleChrome || exe->ends_with("/chromium");
}

std::optional<std::string> sweep_decision(bool sanctioned, bool sweeping, bool runtime,
                                          std::optional<std::string_view> blocked_reason) {
  // Precedence: a sanctioned process is always left alone; an unsanctioned runtime during a sweep
  // gets kUnsanctionedRuntime; otherwise any block reason applies.
  if (sanctioned) return std::nullopt;
  if (sweeping && runtime) return std::string(kUnsanctionedRuntime);
  if (blocked_reason) return std::string(*blocked_reason);
  return std::nullopt;
}

std::string manifest_path(std::string_view id, std::string_view dir) {
  return std::string(dir) + "/" + std::string(id) + ".json";
}

std::string profile_dir(std::string_view home, std::string_view id) {
  while (home.ends_with('/')) home.remove_suffix(1);
  return std::string(home) + "/.local/share/tavrin/learn/" + std::string(id);
}

std::vector<std::string> sanctioned_argv(std::string_view runtime, const tavrin::proto::LearningApp& app,
                                         std::string_view home) {
  std::vector<std::string> argv{std::string(runtime)};
  for (auto& f : fixed_flags(app)) argv.push_back(std::move(f));
  argv.push_back("--user-data-dir=" + profile_dir(home, app.id));
  return argv;
}

}  // namespace tavrind::policy::site_app
