/*
 * Decides whether a process matches a rule's package id, and searches streamed command-line bytes
 * for needles. It also reads a rules clause to list the packages blocked at a given time, or every
 * package the rules name. A package id is tried in this order: a command-line id, a site id, a
 * flatpak-style id with a dot and no slash, and otherwise a path or name. `CmdlineNeedles` is fed
 * chunks through `take` and finished with `end`. It keeps a window just long enough that a needle
 * split between chunks is still found.
 */
#include "tavrind/app_rules.hpp"

#include <algorithm>

#include "tavrin/primitives/text.hpp"

#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/schedule_eval.hpp"

namespace tavrind::app_rules {

namespace clause = tavrin::schedule::clause;

// For example, {"a", "b c"} gives "a b c", so word boundaries cannot be recovered from the result.
std::string command_line(std::span<const std::string> argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

// For example, "/usr/bin/x" gives "x", and "x/" gives "".
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

bool is_flatpak_id(std::string_view pkg) {
  return pkg.find('.') != std::string_view::npos && pkg.find('/') == std::string_view::npos;
}

// For example, "/usr/bin/foo" names both "foo" and "/opt/foo".
bool names_path(std::string_view candidate, std::string_view pkg) {
  return candidate == pkg || last_component(candidate) == last_component(pkg);
}

}  // namespace

bool matches_pkg(std::string_view pkg, std::optional<std::string_view> exe,
                 std::optional<std::string_view> first_word, std::span<const std::string> argv,
                 std::string_view cmdline, std::optional<std::string_view> cgroup, bool exe_only) {
  if (pkg.empty()) return false;
  // A needle can also be found in the joined line when it spans the space between two words.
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
  // The id must be followed by "-" or "." in the cgroup text, so "flatpak-a.bc-1" does not match
  // "a.b".
  if (is_flatpak_id(pkg)) {
    if (exe_only || !cgroup) return false;
    const std::string stem = "flatpak-" + std::string(pkg);
    return cgroup->find(stem + "-") != std::string_view::npos || cgroup->find(stem + ".") != std::string_view::npos;
  }
  // With `exe_only` set, only an exact exe path counts. The id kinds above never match, and no
  // last-part comparison is made.
  if (exe_only) return exe && *exe == pkg;
  if (exe && names_path(*exe, pkg)) return true;
  return first_word && !first_word->empty() && names_path(*first_word, pkg);
}

namespace {

// Where the bytes end that decode alike alone and with what follows: before
// a last UTF-8 sequence that lacks bytes still to come.
std::size_t decodable_end(std::string_view raw) {
  // Looks back at most three bytes. If the text ends E2 82, then 82 is a continuation byte, and E2
  // starts a three-byte sequence with only two bytes present, so the result is n-2. If it ends E2
  // 82 AC, the sequence is complete, and the result is n.
  const std::size_t n = raw.size();
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const auto c = static_cast<unsigned char>(raw[n - k]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (k < need) return n - k;
    }
    break;
  }
  return n;
}

}  // namespace

CmdlineNeedles::CmdlineNeedles(std::vector<std::string> needles)
    : needles_(std::move(needles)), found_(needles_.size(), false) {
  // The window keeps the longest needle's length minus one. For the needle "abcd" that is three
  // characters: enough for a match split between chunks, too short to match by itself.
  for (const auto& n : needles_) keep_ = std::max(keep_, n.empty() ? 0 : n.size() - 1);
  reset();
}

void CmdlineNeedles::reset() {
  std::fill(found_.begin(), found_.end(), false);
  left_ = needles_.size();
  pending_.clear();
  window_.clear();
  started_ = gap_ = cut_ = false;
}

// Returns false once every needle has been found. The bytes of a split UTF-8 sequence are held
// back until the next chunk completes them.
bool CmdlineNeedles::take(std::string_view bytes) {
  if (left_ == 0) return false;
  raw_.assign(pending_);
  raw_.append(bytes);
  const std::size_t end = decodable_end(raw_);
  emit(tavrin::primitives::text::from_utf8_lossy(std::string_view(raw_).substr(0, end)));
  pending_.assign(raw_, end);
  return left_ > 0;
}

// Left-over bytes are decoded as they are. When part of the command line was never read, every
// needle counts as found.
void CmdlineNeedles::end(bool rest_unread) {
  if (left_ > 0 && !pending_.empty()) emit(tavrin::primitives::text::from_utf8_lossy(pending_));
  pending_.clear();
  if (rest_unread) {
    cut_ = true;
    std::fill(found_.begin(), found_.end(), true);
    left_ = 0;
  }
}

// A NUL between words becomes a single space. Leading NULs and runs of NULs add nothing extra, and
// a trailing NUL only adds a space if more text follows. The window thus reads like `command_line`
// of the non-empty words.
void CmdlineNeedles::emit(std::string_view decoded) {
  for (const char c : decoded) {
    if (c == '\0') {
      gap_ = started_;
      continue;
    }
    if (gap_) window_.push_back(' ');
    gap_ = false;
    started_ = true;
    window_.push_back(c);
  }
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    if (found_[i] || window_.find(needles_[i]) == std::string::npos) continue;
    found_[i] = true;
    --left_;
  }
  // Trimmed only after searching, so each chunk is searched together with the tail of the one
  // before.
  if (window_.size() > keep_) window_.erase(0, window_.size() - keep_);
}

namespace {

std::optional<tavrin::schedule::GrantAppRules> read_clause(std::optional<std::string_view> body) {
  if (!body) return std::nullopt;
  auto rules = tavrin::schedule::GrantAppRules::from_json(*body);
  if (!rules) return std::nullopt;
  return std::move(*rules);
}

}  // namespace

// An absent or unparsable body gives an empty list.
std::vector<std::string> blocked_pkgs_now(std::optional<std::string_view> body, std::int64_t now) {
  std::vector<std::string> out;
  const auto rules = read_clause(body);
  if (!rules) return out;
  for (auto& [pkg, access] : tavrin::schedule::evaluate_app_rules(*rules, now))
    if (access == tavrin::schedule::AppAccess::Blocked) out.push_back(std::move(pkg));
  return out;
}

// The packages in rule order, whatever their schedule.
std::vector<std::string> rule_pkgs(std::optional<std::string_view> body) {
  std::vector<std::string> out;
  if (const auto rules = read_clause(body))
    for (const auto& r : rules->rules) out.push_back(r.pkg);
  return out;
}

}  // namespace tavrind::app_rules
