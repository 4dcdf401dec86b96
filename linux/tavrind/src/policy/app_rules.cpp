#include "tavrind/policy/app_rules.hpp"

#include <string.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "tavrin/primitives/text.hpp"

#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/schedule_eval.hpp"

namespace tavrind::policy::app_rules {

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

// Where the bytes end that decode alike alone and with what follows: before
// a last UTF-8 sequence that lacks bytes still to come.
std::size_t decodable_end(std::string_view raw) {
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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether the needle occurs at the start of `bytes`, a space of it standing
// for a space or a run of NULs; false when `bytes` end first.
bool matches_at(std::string_view bytes, std::string_view needle) {
  std::size_t i = 0;
  for (const char c : needle) {
    if (i >= bytes.size()) return false;
    if (c == ' ' && bytes[i] == '\0') {
      while (i < bytes.size() && bytes[i] == '\0') ++i;
      continue;
    }
    if (bytes[i] != c) return false;
    ++i;
  }
  return true;
}

// Whether the needle occurs anywhere in `bytes`: its first word is looked
// for by memmem, and only where it is found are the rest compared.
bool occurs(std::string_view bytes, std::string_view needle) {
  const auto space = needle.find(' ');
  const std::string_view head = needle.substr(0, space);
  const char* at = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  while (at < end) {
    const void* hit = ::memmem(at, static_cast<std::size_t>(end - at), head.data(), head.size());
    if (!hit) return false;
    const char* h = static_cast<const char*>(hit);
    if (space == std::string_view::npos || matches_at(std::string_view(h, static_cast<std::size_t>(end - h)), needle))
      return true;
    at = h + 1;
  }
  return false;
}

// Appends to `out` the bytes of `bytes` from its start with each run of
// NULs as one NUL, and none at all at `out`'s NUL, until `out` holds `want`
// bytes.
void squeeze_into(std::string& out, std::string_view bytes, std::size_t want) {
  std::size_t i = 0;
  while (out.size() < want && i < bytes.size()) {
    if (bytes[i] == '\0') {
      if (out.empty() || out.back() != '\0') out.push_back('\0');
      i = bytes.find_first_not_of('\0', i);
      if (i == std::string_view::npos) break;
      continue;
    }
    out.push_back(bytes[i++]);
  }
}

}  // namespace

// The needles that hold U+FFFD, which stands in the decoded line for any
// invalid byte: only these are searched for in the line decoded, piece by
// piece, with the words joined by single spaces.
class CmdlineNeedles::Decoded {
 public:
  explicit Decoded(std::vector<std::size_t> which, std::size_t keep) : which_(std::move(which)), keep_(keep) {}
  void reset() {
    pending_.clear();
    window_.clear();
    started_ = gap_ = false;
  }
  void take(std::string_view bytes, const std::vector<std::string>& needles, CmdlineNeedles& out) {
    raw_.assign(pending_);
    raw_.append(bytes);
    const std::size_t end = decodable_end(raw_);
    emit(tavrin::primitives::text::from_utf8_lossy(std::string_view(raw_).substr(0, end)), needles, out);
    pending_.assign(raw_, end);
  }
  void end(const std::vector<std::string>& needles, CmdlineNeedles& out) {
    if (!pending_.empty()) emit(tavrin::primitives::text::from_utf8_lossy(pending_), needles, out);
    pending_.clear();
  }
  void save(LineProgress& p) const {
    p.decoded_pending = pending_;
    p.decoded_window = window_;
    p.decoded_started = started_;
    p.decoded_gap = gap_;
  }
  void load(const LineProgress& p) {
    pending_ = p.decoded_pending;
    window_ = p.decoded_window;
    started_ = p.decoded_started;
    gap_ = p.decoded_gap;
  }

 private:
  void emit(std::string_view decoded, const std::vector<std::string>& needles, CmdlineNeedles& out) {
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
    for (const auto i : which_)
      if (window_.find(needles[i]) != std::string::npos) out.mark(i);
    if (window_.size() > keep_) window_.erase(0, window_.size() - keep_);
  }
  std::vector<std::size_t> which_;
  std::size_t keep_;
  std::string pending_, raw_, window_;
  bool started_ = false, gap_ = false;
};

CmdlineNeedles::CmdlineNeedles(std::vector<std::string> needles)
    : needles_(std::move(needles)), found_(needles_.size(), false) {
  std::vector<std::size_t> decoded;
  for (std::size_t i = 0; i < needles_.size(); ++i) {
    keep_ = std::max(keep_, needles_[i].empty() ? 0 : needles_[i].size() - 1);
    if (needles_[i].find(kReplacement) != std::string::npos) decoded.push_back(i);
  }
  if (!decoded.empty()) decoded_ = std::make_shared<Decoded>(std::move(decoded), keep_);
  reset();
}

void CmdlineNeedles::reset() {
  std::fill(found_.begin(), found_.end(), false);
  left_ = needles_.size();
  tail_.clear();
  seen_ = 0;
  spent_ = cut_ = goes_on_ = paused_ = false;
  from_ = nullptr;
  carry_ = nullptr;
  resting_ = false;
  if (decoded_) decoded_->reset();
}

void CmdlineNeedles::go_on(const LineProgress* from) {
  goes_on_ = true;
  from_ = from;
}

void CmdlineNeedles::carry(const std::vector<bool>* found, bool resting) {
  carry_ = found;
  resting_ = resting;
}

std::size_t CmdlineNeedles::resume_at() {
  const LineProgress* from = std::exchange(from_, nullptr);
  if (!from || from->at <= seen_ || from->found.size() != found_.size()) return 0;
  // What the head showed stands; what was found past it before, and the
  // bytes a needle may straddle at the stop, come back.
  for (std::size_t i = 0; i < found_.size(); ++i)
    if (from->found[i]) mark(i);
  tail_ = from->tail;
  if (decoded_) decoded_->load(*from);
  seen_ = from->at;
  return from->at;
}

std::size_t CmdlineNeedles::line_cap() const { return goes_on_ ? kLineCap : proc::kCmdlineScanCap; }

LineProgress CmdlineNeedles::progress() const {
  LineProgress p;
  p.at = seen_;
  p.found = found_now();
  p.tail = tail_;
  if (decoded_) decoded_->save(p);
  return p;
}

void CmdlineNeedles::mark(std::size_t i) {
  if (found_[i]) return;
  found_[i] = true;
  --left_;
}

bool CmdlineNeedles::take(std::string_view bytes) {
  if (left_ == 0 || spent_) return false;
  if (resting_) {
    // A resting line: its head alone.
    search(bytes);
    if (decoded_) {
      decoded_->take(bytes, needles_, *this);
      decoded_->end(needles_, *this);
    }
    return false;
  }
  if (allowance_) {
    // The kept words are read whatever the scan; only the bytes past them
    // draw on the allowance.
    const std::size_t free = std::min(bytes.size(), kFree - std::min(kFree, seen_));
    const std::size_t drawn = bytes.size() - free;
    if (*allowance_ < drawn) {
      bytes = bytes.substr(0, free + std::exchange(*allowance_, 0));
      spent_ = true;
    } else {
      *allowance_ -= drawn;
    }
  }
  seen_ += bytes.size();
  search(bytes);
  keep_tail(bytes);
  if (decoded_ && left_ > 0) decoded_->take(bytes, needles_, *this);
  return left_ > 0 && !spent_;
}

void CmdlineNeedles::search(std::string_view bytes) {
  // Across the seam: what the last pieces left and the start of this one.
  // A needle that starts earlier in this piece ends in it.
  const std::size_t tail = tail_.size();
  if (tail > 0) squeeze_into(tail_, bytes, tail + keep_);
  for (std::size_t i = 0; i < needles_.size(); ++i)
    if (!found_[i] && ((tail > 0 && occurs(tail_, needles_[i])) || occurs(bytes, needles_[i]))) mark(i);
  // (A needle with U+FFFD may also be found so, where the line holds that
  // character itself; Decoded finds it where an invalid byte stands.)
  tail_.resize(tail);
}

void CmdlineNeedles::keep_tail(std::string_view bytes) {
  // The piece's last keep_ bytes as squeezed, walking back from its end;
  // when they are fewer, the end of the old tail before them.
  std::string back;
  std::size_t i = bytes.size();
  while (back.size() < keep_ && i > 0) {
    if (bytes[i - 1] == '\0') {
      back.push_back('\0');
      const auto before = bytes.find_last_not_of('\0', i - 1);
      i = before == std::string_view::npos ? 0 : before + 1;
      continue;
    }
    back.push_back(bytes[--i]);
  }
  std::reverse(back.begin(), back.end());
  if (i == 0) {
    // All of the piece fits: the old tail goes on before it, one NUL for a
    // run across the seam.
    if (!back.empty() && back.front() == '\0' && !tail_.empty() && tail_.back() == '\0') back.erase(0, 1);
    tail_ += back;
    if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  } else {
    tail_ = std::move(back);
  }
}

void CmdlineNeedles::end(bool rest_unread) {
  if (!resting_) {
    // A paused line keeps a character cut at its stop for its next read.
    paused_ = spent_ && goes_on_ && !rest_unread && left_ > 0;
    if (!paused_) {
      if (decoded_ && left_ > 0) decoded_->end(needles_, *this);
      if (rest_unread || spent_) {
        cut_ = true;
        read_found_ = found_;
        std::fill(found_.begin(), found_.end(), true);
        left_ = 0;
      }
    }
  }
  if (carry_) {
    found_now_ = found_;
    for (std::size_t i = 0; i < found_.size() && i < carry_->size(); ++i)
      if ((*carry_)[i]) mark(i);
  }
}

namespace {

LineMark fresh_mark(std::optional<std::uint64_t> start_time, std::uint64_t born) {
  LineMark m;
  m.start_time = start_time;
  m.born = born;
  return m;
}

}  // namespace

LineReads::LineReads(LineMarks* marks, const std::vector<std::string>& needles, std::size_t per_owner)
    : marks_(marks), per_owner_(per_owner) {
  // Marks made for other needles say nothing of these.
  if (!marks_) return;
  if (marks_->needles != needles) {
    marks_->needles = needles;
    marks_->owners.clear();
  }
  ++marks_->sweeps;
}

LineReads::Owner& LineReads::of(std::uint32_t owner) {
  auto [it, fresh] = owners_.try_emplace(owner);
  Owner& o = it->second;
  if (!fresh) return o;
  o.kept = &marks_->owners[owner];
  // Half the share for the known lines still in the round, oldest first.
  std::vector<std::tuple<std::uint64_t, std::uint32_t, const LineMark*>> known;
  for (const auto& [pid, m] : o.kept->marks)
    if (m.done < o.kept->round && m.born < marks_->sweeps) known.emplace_back(m.born, pid, &m);
  std::sort(known.begin(), known.end());
  std::size_t pool = per_owner_ / 2;
  for (const auto& [born, pid, m] : known) {
    if (pool == 0) break;
    const std::size_t need =
        m->span == 0 ? pool : std::max(kLeastLineSlice, m->span > m->progress.at ? m->span - m->progress.at : 0);
    const std::size_t kept = std::min(need, pool);
    o.kept_for.emplace(pid, kept);
    o.reserved += kept;
    pool -= kept;
  }
  return o;
}

void LineReads::begin(CmdlineNeedles& scan, std::size_t& allowance, std::uint32_t owner, std::uint32_t pid,
                      std::optional<std::uint64_t> start_time, bool long_line) {
  owner_ = nullptr;
  mark_ = nullptr;
  allowance_ = &allowance;
  scan.set_allowance(&allowance);
  if (!marks_ || scan.empty()) return;
  Owner& o = of(owner);
  auto& marks = o.kept->marks;
  auto it = marks.find(pid);
  if (!long_line) {
    // Short now: nothing to go on with.
    if (it != marks.end()) marks.erase(it);
    return;
  }
  if (it != marks.end() && it->second.start_time != start_time) {
    marks.erase(it);
    it = marks.end();
  }
  if (it == marks.end()) {
    if (marks.size() >= kLineMarksPerOwner) return;
    it = marks.emplace(pid, fresh_mark(start_time, marks_->sweeps)).first;
  }
  reached_[owner].push_back(pid);
  owner_ = &o;
  mark_ = &it->second;
  mark_->sweeps = 0;
  // What its last reading to its end found stands until another tells.
  if (mark_->done != 0) scan.carry(&mark_->found_done, mark_->done >= o.kept->round);
  if (mark_->done >= o.kept->round) return;
  // What is kept for it, and what is kept for no other line still to come.
  std::size_t mine = 0;
  if (const auto kept = o.kept_for.find(pid); kept != o.kept_for.end()) {
    mine = kept->second;
    o.kept_for.erase(kept);
    o.reserved -= mine;
  }
  budget_ = allowance > o.reserved ? allowance - o.reserved : 0;
  budget_ = std::max(budget_, std::min(mine, allowance));
  budget_start_ = budget_;
  scan.set_allowance(&budget_);
  scan.go_on(mark_->progress.at != 0 ? &mark_->progress : nullptr);
}

void LineReads::end(const CmdlineNeedles& scan, bool same) {
  if (!mark_) return;
  {
    const std::size_t taken = budget_start_ - std::min(budget_start_, budget_);
    *allowance_ -= std::min(*allowance_, taken);
  }
  budget_start_ = budget_ = 0;
  LineMark& m = *std::exchange(mark_, nullptr);
  if (!same) {
    // Another process under the pid by the time its line was read.
    m = fresh_mark(m.start_time, m.born);
    return;
  }
  if (scan.paused()) {
    m.progress = scan.progress();
  } else if (m.done < owner_->kept->round) {
    // Read to its end (or past the cap, where it holds every needle).
    m.span = scan.progress().at;
    m.progress = {};
    m.done = owner_->kept->round;
    m.found_done = scan.found_now();
  }
}

void LineReads::settle(std::span<const std::uint32_t> pids) {
  if (!marks_) return;
  const auto listed = [&](std::uint32_t pid) { return std::binary_search(pids.begin(), pids.end(), pid); };
  for (auto it = marks_->owners.begin(); it != marks_->owners.end();) {
    auto& lines = it->second;
    auto reached = reached_.find(it->first);
    if (reached != reached_.end()) std::sort(reached->second.begin(), reached->second.end());
    std::erase_if(lines.marks, [&](const auto& entry) {
      if (!listed(entry.first)) return true;
      const bool now = reached != reached_.end() &&
                       std::binary_search(reached->second.begin(), reached->second.end(), entry.first);
      return !now && entry.second.sweeps + 1 >= kLineMarkSweeps;
    });
    for (auto& [pid, m] : lines.marks)
      if (reached == reached_.end() || !std::binary_search(reached->second.begin(), reached->second.end(), pid))
        ++m.sweeps;
    // Every line this sweep reached read to its end in this round: the next
    // one starts. One the sweep did not reach (out of time) keeps its place
    // and holds back no other.
    if (reached != reached_.end() && std::all_of(lines.marks.begin(), lines.marks.end(), [&](const auto& entry) {
          return entry.second.done >= lines.round || entry.second.sweeps > 0;
        }))
      ++lines.round;
    it = lines.marks.empty() ? marks_->owners.erase(it) : std::next(it);
  }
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

}  // namespace tavrind::policy::app_rules
