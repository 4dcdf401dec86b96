/*
 * Keeps desktop launchers and JSON launch manifests in step with the list of site learning apps,
 * and turns a manifest back into a browser command line. reconcile works through a LearnFs. First
 * it removes launchers and manifests that match no wanted site. Then, if a browser runtime is
 * found, it rewrites each site's manifest and launcher only where the stored text differs, and
 * reports launcher changes as LearnAction values. RealLearnFs implements that interface over two
 * directories and a list of candidate runtime paths, and writes by replacing whole files.
 * launch_argv_from_manifest reads what manifest_text wrote and builds the argv through
 * site_app::sanctioned_argv.
 */
#include "tavrind/policy/learning_apps.hpp"
#include "tavrind/policy/site_app.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/effects.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::learning_apps {

namespace json = tavrin::primitives::json;
namespace text = tavrin::primitives::text;
namespace fsutil = tavrin::sys::fsutil;
using tavrin::proto::LearningApp;
using tavrin::proto::LearningAppKind;
using tavrin::sys::SysResult;

namespace {

// A launcher file is named prefix + id + suffix. list_launchers sees only files with both ends, so
// other files in the applications directory are never removed.
constexpr std::string_view kLauncherPrefix = "tavrin-learn-";
constexpr std::string_view kLauncherSuffix = ".desktop";
constexpr std::string_view kManifestSuffix = ".json";

// Entry names of a directory that are valid UTF-8, in directory order; an
// unreadable directory gives none.
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads throw nothing. An error on open or on any later step ends the
  // listing, keeping the names read up to then.
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A name that is not valid UTF-8 is neither listed nor removed by reconcile.
    if (text::is_valid_utf8(name)) out.push_back(std::move(name));
  }
  return out;
}

// A read error and an absent file both give nullopt. That never equals generated text, so
// reconcile writes the file again.
std::optional<std::string> read_text(const fs::path& file) {
  auto r = fsutil::read_opt(file);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

SysResult<void> remove_file(const fs::path& file) {
  std::error_code ec;
  // Removing a file that is already gone sets no error, so it counts as success.
  fs::remove(file, ec);
  if (ec) return std::unexpected(fsutil::io_err("remove", ec));
  return {};
}

// A Desktop Entry string value stays on its line.
std::string escape_desktop_value(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// "tavrin-learn-.desktop" counts too: no wanted site has that name, so the
// next pass removes it.
bool is_learning_launcher(std::string_view name) {
  return name.starts_with(kLauncherPrefix) && name.ends_with(kLauncherSuffix);
}

}  // namespace

std::string LearnAction::debug_text() const {
  // Any kind other than Wrote or Removed prints as SkippedNoChromium. The result looks like
  // Wrote("tavrin-learn-math.desktop").
  std::string_view k = kind == Kind::Wrote ? "Wrote" : kind == Kind::Removed ? "Removed" : "SkippedNoChromium";
  return std::string(k) + "(" + text::debug_quote(file) + ")";
}

// Example: id "math" gives "tavrin-learn-math.desktop". The id is not checked here; reconcile
// passes only slugs.
std::string launcher_name(std::string_view id) {
  return std::string(kLauncherPrefix) + std::string(id) + std::string(kLauncherSuffix);
}

std::string launcher_text(const LearningApp& app) {
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=" + escape_desktop_value(app.label) + "\n";
  t += "Comment=Tavrin learning app — time here doesn't use screen time\n";
  // The launcher runs kLauncherProgram with the app id as its one argument.
  t += "Exec=" + std::string(kLauncherProgram) + " " + app.id + "\n";
  t += "Icon=tavrin\n";
  t += "Terminal=false\n";
  t += "Categories=Education;\n";
  // "tavrin-" + id is the same value site_app::fixed_flags passes as --class.
  t += "StartupWMClass=tavrin-" + app.id + "\n";
  return t;
}

// The output is pretty-printed JSON with the fields runtime and app, the two fields
// LaunchManifest::read_json requires. Its text depends only on these inputs, so reconcile can
// compare it byte for byte.
std::string manifest_text(std::string_view runtime, const LearningApp& app) {
  json::ObjectWriter w;
  w.field("runtime", std::string(runtime)).field("app", app);
  return json::dump_pretty(w.take());
}

// ---------------------------------------------------------------- RealLearnFs

std::vector<std::string> RealLearnFs::list_launchers() const {
  auto names = entry_names(paths_.applications);
  std::erase_if(names, [](const std::string& n) { return !is_learning_launcher(n); });
  return names;
}

std::optional<std::string> RealLearnFs::read_launcher(const std::string& name) const {
  return read_text(paths_.applications / name);
}

SysResult<void> RealLearnFs::write_launcher(const std::string& name, std::string_view content) const {
  // If the replace fails, its error is returned and the desktop database is not refreshed.
  if (auto ok = fsutil::replace_file(paths_.applications / name, content, {.mode = std::nullopt, .remove_tmp_on_failure = true}); !ok)
    return ok;
  // The refresh runs only after a successful write, and its outcome is ignored, so a failed
  // refresh never fails the write.
  tavrin::sys::effects::run_ignored(runner_, "update-desktop-database", {"-q", paths_.applications.string()});
  return {};
}

SysResult<void> RealLearnFs::remove_launcher(const std::string& name) const {
  return remove_file(paths_.applications / name);
}

std::vector<std::string> RealLearnFs::list_manifests() const {
  std::vector<std::string> ids;
  for (auto& n : entry_names(paths_.manifests))
    if (n.ends_with(kManifestSuffix))  // ".json" too: the id "" is never wanted
      ids.push_back(n.substr(0, n.size() - kManifestSuffix.size()));
  return ids;
}

std::optional<std::string> RealLearnFs::read_manifest(const std::string& id) const {
  return read_text(paths_.manifests / (id + std::string(kManifestSuffix)));
}

SysResult<void> RealLearnFs::write_manifest(const std::string& id, std::string_view content) const {
  return fsutil::replace_file(paths_.manifests / (id + std::string(kManifestSuffix)), content,
                              {.mode = std::nullopt, .remove_tmp_on_failure = true});
}

SysResult<void> RealLearnFs::remove_manifest(const std::string& id) const {
  return remove_file(paths_.manifests / (id + std::string(kManifestSuffix)));
}

std::optional<std::string> RealLearnFs::runtime_path() const {
  // The first existing path in list order wins. An error from exists counts as absent.
  for (const auto& p : paths_.runtimes) {
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- reconcile

std::vector<LearnAction> reconcile(const std::vector<LearningApp>& apps, const LearnFs& fs) {
  std::vector<LearnAction> actions;
  // The runtime is looked up once per pass. Without one, stale files are still removed, but no
  // wanted site is written.
  const auto runtime = fs.runtime_path();

  std::vector<const LearningApp*> sites;
  // Only Site apps with slug ids are wanted. The launchers and manifests of any other app are
  // removed below.
  for (const auto& a : apps)
    if (a.kind == LearningAppKind::Site && tavrin::proto::is_slug(a.id)) sites.push_back(&a);
  auto wanted_id = [&](std::string_view id) {
    return std::any_of(sites.begin(), sites.end(), [&](const LearningApp* s) { return s->id == id; });
  };

  for (const auto& name : fs.list_launchers()) {
    const bool wanted = std::any_of(sites.begin(), sites.end(),
                                    [&](const LearningApp* s) { return launcher_name(s->id) == name; });
    // A removal is reported only when it succeeded. A failed one is tried again on the next pass.
    if (!wanted && fs.remove_launcher(name)) actions.push_back({LearnAction::Kind::Removed, name});
  }
  for (const auto& id : fs.list_manifests())
    if (!wanted_id(id)) (void)fs.remove_manifest(id);

  for (const LearningApp* site : sites) {
    const std::string name = launcher_name(site->id);
    if (!runtime) {
      // The site's existing launcher and manifest, if any, are left as they are.
      actions.push_back({LearnAction::Kind::SkippedNoChromium, name});
      continue;
    }
    const std::string manifest = manifest_text(*runtime, *site);
    // A missing or differing manifest is rewritten before the launcher. A failed write is ignored
    // and retried on the next pass, since the texts still differ.
    if (fs.read_manifest(site->id) != manifest) (void)fs.write_manifest(site->id, manifest);
    const std::string launcher = launcher_text(*site);
    // Because of the short circuit, Wrote is reported only when the text differed and the write
    // succeeded.
    if (fs.read_launcher(name) != launcher && fs.write_launcher(name, launcher))
      actions.push_back({LearnAction::Kind::Wrote, name});
  }
  return actions;
}

tavrin::primitives::json::Result<LaunchManifest> LaunchManifest::read_json(const tavrin::primitives::json::Value& v,
                                                                          const tavrin::primitives::json::Ctx& ctx) {
  // Both fields are required. The first missing or ill-typed field returns its error.
  auto r = tavrin::primitives::json::RecordReader::open(v, ctx, "LaunchManifest", {"runtime", "app"});
  if (!r) return std::unexpected(r.error());
  auto runtime = r->req<std::string>("runtime");
  if (!runtime) return std::unexpected(runtime.error());
  auto app = r->req<tavrin::proto::LearningApp>("app");
  if (!app) return std::unexpected(app.error());
  return LaunchManifest{std::move(*runtime), std::move(*app)};
}

std::expected<std::vector<std::string>, std::string> launch_argv_from_manifest(std::string_view text,
                                                                                std::string_view home) {
  auto m = tavrin::primitives::json::from_text<LaunchManifest>(text);
  // The runtime and app are taken from the manifest as written; nothing here checks them against
  // the current app list.
  if (!m) return std::unexpected("not a valid launch manifest: " + m.error().message);
  return policy::site_app::sanctioned_argv(m->runtime, m->app, home);
}

}  // namespace tavrind::policy::learning_apps
