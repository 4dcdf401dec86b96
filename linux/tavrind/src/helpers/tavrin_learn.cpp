/*
 * Starts a learning app for the app id given as the first argument. It reads that app's launch
 * manifest, finds the caller's home directory, builds the argument list from the manifest, creates
 * the app's profile directory, then hands the program to the injected `exec`. The home comes from
 * HOME in the given environment, or else from the real uid in the status file looked up in the
 * passwd file. `Paths::under` re-roots every path so the same steps can run against another tree.
 * Bad usage returns 2 and every other failure returns 1, including any return from `exec`.
 */
#include "tavrind/helpers/tavrin_learn.hpp"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/learning.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/policy/learning_apps.hpp"
#include "tavrind/policy/site_app.hpp"

namespace tavrind::helpers::tavrin_learn {

namespace text = tavrin::primitives::text;
namespace fsutil = tavrin::sys::fsutil;

namespace {

// Uses the first "Uid:" line; its first whitespace-separated number is the real uid, so
// "Uid:\t1000\t0\t0\t0" gives 1000. A missing or empty file, or no such line, gives none.
std::optional<std::uint32_t> real_uid(const fs::path& status) {
  auto t = fsutil::read_opt(status);
  if (!t || !*t) return std::nullopt;
  for (const auto& whole : text::split_lines(**t)) {
    const std::string_view line = whole;
    if (!line.starts_with("Uid:")) continue;
    auto rest = text::trim(line.substr(4));
    return helpers::helper_io::parse_uid(rest.substr(0, rest.find_first_of(" \t")));
  }
  return std::nullopt;
}

// The character after the name must be '=', so "HOMEDIR=/x" does not match HOME and "HOME=" gives
// an empty value; the first match wins.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  return std::nullopt;
}

std::optional<std::string> home_dir(const Paths& paths, const std::vector<std::string>& env) {
  // An empty HOME is treated like a missing one and falls through to the passwd lookup.
  if (auto home = env_value(env, "HOME"); home && !home->empty()) return text::from_utf8_lossy(*home);
  const auto uid = real_uid(paths.proc_status);
  if (!uid) return std::nullopt;
  auto passwd = fsutil::read_opt(paths.passwd);
  if (!passwd || !*passwd) return std::nullopt;
  return passwd_home(**passwd, *uid);
}

// True only when the first four bytes are 0x7f 'E' 'L' 'F'; an unreadable or shorter file is
// false.
bool is_elf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

}  // namespace

// The root itself is kept as the fourth member so `browser_program` can check the programs under
// it.
Paths Paths::under(const fs::path& root) {
  const Paths p;
  auto in = [&](const fs::path& x) { return root / x.relative_path(); };
  return {in(p.manifests), in(p.proc_status), in(p.passwd), root};
}

// Splits each line at every colon and keeps empty fields, so "kid:x:1000:1000::/home/kid:/bin/sh"
// gives field 2 "1000" and field 5 "/home/kid". The first line with that uid and a non-empty home
// wins.
std::optional<std::string> passwd_home(std::string_view passwd, std::uint32_t uid) {
  for (const auto& whole : text::split_lines(passwd)) {
    const std::string_view line = whole;
    std::vector<std::string_view> f;
    std::size_t start = 0;
    for (;;) {
      auto colon = line.find(':', start);
      f.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (f.size() >= 6 && helpers::helper_io::parse_uid(f[2]) == uid && !f[5].empty()) return std::string(f[5]);
  }
  return std::nullopt;
}

std::string browser_program(const std::string& runtime, const fs::path& root) {
  // Only the first runtime program is ever swapped; any other runtime is returned unchanged.
  if (runtime != policy::site_app::kRuntimePrograms[0]) return runtime;
  const auto wrapper = root / fs::path(runtime).relative_path();
  const auto binary = root / fs::path(policy::site_app::kDebianChromium).relative_path();
  struct stat st {};
  // The swap happens only when the wrapper is not an ELF binary and the binary is a regular file
  // owned by uid 0; lstat means a symlink there does not count. The returned path has no root
  // prefix.
  if (is_elf(wrapper) || ::lstat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return runtime;
  return std::string(policy::site_app::kDebianChromium);
}

int main(const Paths& paths, std::span<const std::string> args, const std::vector<std::string>& env,
         const Exec& exec, std::ostream& err) {
  if (args.empty() || !tavrin::proto::is_slug(args[0])) {
    err << "usage: tavrin-learn <app-id>\n";
    return 2;
  }
  const std::string& id = args[0];
  const auto manifest = policy::site_app::manifest_path(id, paths.manifests.string());
  auto text = fsutil::read_file(manifest);
  if (!text) {
    err << "tavrin-learn: no launch manifest at " << manifest << ": " << text.error().to_string() << '\n';
    return 1;
  }
  const auto home = home_dir(paths, env);
  if (!home) {
    err << "tavrin-learn: cannot resolve the current user's home directory\n";
    return 1;
  }
  auto argv = policy::learning_apps::launch_argv_from_manifest(*text, *home);
  if (!argv) {
    err << "tavrin-learn: " << manifest << ": " << argv.error() << '\n';
    return 1;
  }
  const auto profile = policy::site_app::profile_dir(*home, id);
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (ec) {
    err << "tavrin-learn: cannot create the profile at " << profile << ": " << fsutil::error_text(ec) << '\n';
    return 1;
  }
  // The program is replaced in place, so argv[0] stays equal to the program that is run.
  auto& program = argv->front();
  program = browser_program(program, paths.root);
  // Any return from `exec` is treated as a failure, and its value is read as an errno number for
  // the message.
  const int e = exec(program, *argv, env);
  err << "tavrin-learn: cannot start " << program << ": " << fsutil::error_text(std::error_code(e, std::system_category()))
      << '\n';
  return 1;
}

}  // namespace tavrind::helpers::tavrin_learn
