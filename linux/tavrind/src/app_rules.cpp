#include "tavrind/app_rules.hpp"

#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/schedule_eval.hpp"

namespace tavrind::app_rules {

namespace clause = tavrin::schedule::clause;

std::string command_line(std::span<const std::string> argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

bool is_flatpak_id(std::string_view pkg) {
  return pkg.find('.') != std::string_view::npos && pkg.find('/') == std::string_view::npos;
}

bool names_path(std::string_view candidate, std::string_view pkg) {
  return candidate == pkg || last_component(candidate) == last_component(pkg);
}

}  // namespace

bool matches_pkg(std::string_view pkg, std::optional<std::string_view> exe,
                 std::optional<std::string_view> first_word, std::span<const std::string> argv,
                 std::string_view cmdline, std::optional<std::string_view> cgroup, bool exe_only) {
  if (pkg.empty()) return false;
  if (clause::is_cmdline_id(pkg)) {
    if (exe_only) return false;
    const auto needle = clause::cmdline_needle(pkg);
    if (!needle) return false;
    for (const auto& w : argv)
      if (w.find(*needle) != std::string::npos) return true;
    return cmdline.find(*needle) != std::string_view::npos;
  }
  if (clause::is_site_id(pkg)) {
    if (exe_only) return false;
    const auto site = clause::site_id(pkg);
    if (!site) return false;
    const std::string want = "--class=tavrin-" + *site;
    for (const auto& w : argv)
      if (w == want) return true;
    return false;
  }
  if (is_flatpak_id(pkg)) {
    if (exe_only || !cgroup) return false;
    const std::string stem = "flatpak-" + std::string(pkg);
    return cgroup->find(stem + "-") != std::string_view::npos || cgroup->find(stem + ".") != std::string_view::npos;
  }
  if (exe_only) return exe && *exe == pkg;
  if (exe && names_path(*exe, pkg)) return true;
  return first_word && !first_word->empty() && names_path(*first_word, pkg);
}

namespace {

std::optional<tavrin::schedule::GrantAppRules> read_clause(std::optional<std::string_view> body) {
  if (!body) return std::nullopt;
  auto rules = tavrin::schedule::GrantAppRules::from_json(*body);
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

}  // namespace

std::vector<std::string> blocked_pkgs_now(std::optional<std::string_view> body, std::int64_t now) {
  std::vector<std::string> out;
  const auto rules = read_clause(body);
  if (!rules) return out;
  for (auto& [pkg, access] : tavrin::schedule::evaluate_app_rules(*rules, now))
    if (access == tavrin::schedule::AppAccess::Blocked) out.push_back(std::move(pkg));
  return out;
}

std::vector<std::string> rule_pkgs(std::optional<std::string_view> body) {
  std::vector<std::string> out;
  if (const auto rules = read_clause(body))
    for (const auto& r : rules->rules) out.push_back(r.pkg);
  return out;
}

}  // namespace tavrind::app_rules
