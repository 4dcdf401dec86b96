// The console snapshot: built from world-readable files and qrencode on
// every page message. Every read is lenient; building never fails.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "console_internal.hpp"
#include "tavrin/console/console.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/helpers/managed_guard.hpp"
#include "tavrind/policy/device_limits.hpp"

namespace tavrin::console {

namespace json = primitives::json;
namespace text = primitives::text;
namespace fs = std::filesystem;
using sys::process::Command;
using sys::process::Stdio;

namespace {

constexpr std::uint64_t kMaxFileBytes = 16u << 20;

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

json::Value int_or(const json::Value& obj, std::string_view key, json::Value fallback) {
  const auto* m = member(obj, key);
  return m && m->is_number_integer() ? *m : fallback;
}

std::int64_t clamp_sub(std::int64_t a, std::int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t integer_value(const json::Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  return v.get<std::int64_t>();
}

json::Value live_object(const Context& ctx, const std::string& user) {
  auto text = read_text(fs::path(ctx.paths.state_dir) / (user + ".json"));
  if (!text) return nullptr;
  auto doc = json::parse_value(*text);
  if (!doc) return nullptr;
  const auto* tl = member(*doc, "timeLeft");
  if (!tl) return nullptr;
  json::Value live = json::Value::object();
  live["effectiveSeconds"] = int_or(*tl, "effective_seconds", 0);
  live["scheduleSeconds"] = int_or(*tl, "schedule_seconds", -1);
  live["budgetSeconds"] = int_or(*tl, "budget_seconds", -1);
  live["budgetDaySeconds"] = int_or(*tl, "budget_day_seconds", -1);
  live["budgetWeekSeconds"] = int_or(*tl, "budget_week_seconds", -1);
  live["extensionSeconds"] = int_or(*tl, "extension_seconds", 0);
  const auto* locked = member(*tl, "locked");
  live["locked"] = locked && locked->is_boolean() && locked->get<bool>();
  const auto* reason = member(*tl, "reason");
  live["reason"] = reason && reason->is_string() ? *reason : json::Value(nullptr);
  live["nextOpen"] = int_or(*tl, "next_open", nullptr);
  live["usedTodaySeconds"] = int_or(*tl, "used_today_seconds", nullptr);
  const auto* buckets = member(*tl, "buckets");
  live["buckets"] = buckets ? *buckets : json::Value::array();
  const auto* ask = member(*tl, "ask_first");
  live["askFirst"] = ask ? *ask : json::Value::array();
  // Whether the daemon has a guardian to ask, in its own word; none from a
  // daemon that does not say.
  const auto* paired = member(*tl, "paired");
  live["paired"] = paired && paired->is_boolean() ? *paired : json::Value(nullptr);
  // Why the daemon cannot save the child's time now; none while it saves.
  const auto* unsaved = member(*tl, "unsaved");
  live["unsaved"] = unsaved && unsaved->is_string() ? *unsaved : json::Value(nullptr);
  live["__adjust"] = int_or(*doc, "localAdjustMinutes", 0);
  const auto* at = member(*doc, "at");
  std::int64_t at_secs = at && at->is_number_integer() ? integer_value(*at) : 0;
  auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(
      ctx.wall.now_utc(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto stale = stale_text(clamp_sub(now, at_secs));
  live["__stale"] = stale ? json::Value(*stale) : json::Value(nullptr);
  return live;
}

json::Value child_object(const Context& ctx, const std::string& user, const json::Value& root) {
  const json::Value* limits = member(root, "limits");
  if (!limits) limits = &root;
  json::Value c = json::Value::object();
  c["user"] = user;
  const auto* wake = member(*limits, "wake");
  c["wake"] = wake && wake->is_string() ? *wake : json::Value("07:00");
  const auto* bed = member(*limits, "bedtime");
  c["bedtime"] = bed && bed->is_string() ? *bed : json::Value("20:00");
  const auto* daily = member(*limits, "dailyMinutes");
  bool daily_ok = daily && daily->is_number_integer() && integer_value(*daily) >= 0;
  c["daily"] = daily_ok ? *daily : json::Value(120);
  const auto* tz = member(*limits, "tz");
  c["tz"] = tz && tz->is_string() ? *tz : json::Value(nullptr);
  // The weekend window, when both its times are text; the page states it on
  // the days it governs.
  json::Value weekend = nullptr;
  if (const auto* w = member(*limits, "weekend")) {
    const auto* ww = member(*w, "wake");
    const auto* wb = member(*w, "bedtime");
    if (ww && ww->is_string() && wb && wb->is_string()) weekend = json::Value{{"wake", *ww}, {"bedtime", *wb}};
  }
  c["weekend"] = std::move(weekend);
  bool khan = false;
  if (const auto* learning = member(root, "learning")) {
    if (const auto* apps = member(*learning, "apps"); apps && apps->is_array()) {
      khan = std::any_of(apps->begin(), apps->end(), [](const json::Value& a) {
        const auto* id = member(a, "id");
        return id && id->is_string() && id->get<std::string>() == "khan-academy";
      });
    }
  }
  c["learningKhan"] = khan;
  c["live"] = live_object(ctx, user);
  // The daemon's word where it gives one; the snapshot fills in the rest.
  c["paired"] = c["live"].is_object() ? c["live"]["paired"] : json::Value(nullptr);
  return c;
}

std::optional<std::string> device_code(const Paths& paths) {
  auto t = read_text(paths.device_pub);
  if (!t) return std::nullopt;
  std::string digits;
  for (char ch : *t) {
    if (digits.size() == 64) break;
    if (text::is_ascii_hexdigit(ch)) digits.push_back(ch);
  }
  if (digits.size() < 64) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < 64; i += 8) {
    if (i) out.push_back(' ');
    out += digits.substr(i, 8);
  }
  return out;
}

std::optional<std::string> qr_svg(const Context& ctx, const std::string& link) {
  Command cmd;
  cmd.program = "qrencode";
  // The link carries the pair token: it goes in on standard input, since
  // every account can read a process's command line.
  cmd.args = {"-t", "SVG", "-m", "0", "-o", "-"};
  cmd.input = link;
  cmd.err = Stdio::Null;
  cmd.deadline = std::chrono::seconds(10);
  auto r = ctx.runner.run(cmd);
  if (!r || !r->status.success() || r->timed_out) return std::nullopt;
  auto out = text::from_utf8_lossy(r->out);
  auto at = out.find("<svg");
  if (at == std::string::npos) return std::nullopt;
  return out.substr(at);
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return s.ends_with(e); });
}

std::optional<std::uint32_t> passwd_uid(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  return text::parse_u32(field);
}

// One passwd line's colon-separated fields.
std::vector<std::string_view> passwd_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    auto colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return fields;
}

// The login names of uid 0: a limits file left for one of them (an earlier
// version wrote them) is never shown as a child.
std::vector<std::string> root_names(const Context& ctx) {
  std::vector<std::string> out;
  auto t = read_text(ctx.paths.passwd);
  if (!t) return out;
  for (const auto& line : text::split_lines(*t)) {
    auto fields = passwd_fields(line);
    if (fields.size() >= 3 && passwd_uid(fields[2]) == 0u) out.emplace_back(fields[0]);
  }
  return out;
}

// Whether the daemon keeps the account: "yes"; "notInGroup" (it would be
// kept once in the group); "never" (an administrator, or a uid outside the
// managed range, whatever its groups); "noAccount" (no such login here).
std::string kept_state(std::string_view passwd, std::string_view group, const std::string& user) {
  const auto uid = spine::local_limits::uid_for_user(passwd, user);
  if (!uid) return "noAccount";
  using tavrind::helpers::managed_guard::Standing;
  switch (tavrind::helpers::managed_guard::standing_of(passwd, group, user, *uid)) {
    case Standing::Managed: return "yes";
    case Standing::NotInGroup: return "notInGroup";
    case Standing::NeverManaged: return "never";
  }
  return "never";
}

}  // namespace

std::optional<std::string> stale_text(std::int64_t age) {
  if (age <= 120) return std::nullopt;
  const auto counted = [](std::int64_t n, std::string_view unit) {
    return std::to_string(n) + " " + std::string(unit) + (n == 1 ? "" : "s");
  };
  if (age < 3600) return counted(age / 60, "minute");
  if (age < 86400) return counted(age / 3600, "hour");
  return counted(age / 86400, "day");
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  sys::fsutil::ReadOptions opts;
  opts.max_bytes = kMaxFileBytes;
  opts.regular_only = true;
  auto r = sys::fsutil::read_file(path, opts);
  if (!r) return std::nullopt;
  return std::move(*r);
}

ChildScan scan_children(const Context& ctx) {
  ChildScan scan;
  std::error_code ec;
  fs::directory_iterator it(ctx.paths.limits_dir, ec);
  if (ec) {
    scan.listing = ec.message();
    return scan;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  scan.listing = std::to_string(names.size()) + " entries";
  std::sort(names.begin(), names.end());
  const auto roots = root_names(ctx);
  const std::string passwd = read_text(ctx.paths.passwd).value_or("");
  const std::string group = read_text(ctx.paths.group).value_or("");
  for (const auto& name : names) {
    fs::path p(name);
    if (p.extension() != ".json") continue;
    auto user = p.stem().string();
    if (user.empty() || !text::is_valid_utf8(user)) continue;
    if (user == "root" || std::find(roots.begin(), roots.end(), user) != roots.end()) continue;
    // Read as the daemon reads it, so that what the page calls the limits
    // are the ones it keeps: a file it refuses (a zone missing, a time that
    // is no time, a FIFO in the file's place) locks the child as unreadable.
    auto content = tavrind::policy::device_limits::read_limits_text(fs::path(ctx.paths.limits_dir) / name);
    if (!content && content.error().missing()) continue;  // removed since the listing
    std::optional<json::Value> doc;
    if (content)
      if (auto parsed = json::parse_value(*content)) doc = std::move(*parsed);
    const bool unreadable = !content || !spine::local_limits::read_child_config(*content);
    // The daemon locks a managed child whose file it cannot read, and says
    // so in the state it publishes: such a child is listed with the usual
    // defaults, so that its day shows and the limits form can replace the
    // file. A file that is no JSON at all is a child's only then.
    if (!doc && (!is_login_name(user) || live_object(ctx, user).is_null())) continue;
    if (unreadable) doc = json::Value::object();
    scan.users.push_back(user);
    scan.children.push_back(child_object(ctx, user, *doc));
    scan.children.back()["kept"] = kept_state(passwd, group, user);
    scan.children.back()["unreadable"] = unreadable;
  }
  return scan;
}

std::vector<std::string> candidates(const Context& ctx, const std::optional<std::string>& viewer,
                                    const std::vector<std::string>& children) {
  std::vector<std::string> out;
  auto t = read_text(ctx.paths.passwd);
  if (!t) return out;
  for (const auto& line : text::split_lines(*t)) {
    auto fields = passwd_fields(line);
    if (fields.size() < 7) continue;
    auto uid = passwd_uid(fields[2]);
    if (!uid || *uid < 1000 || *uid > 64999) continue;
    if (ends_with_any(fields[6], {"nologin", "false", "sync"})) continue;
    std::string name(fields[0]);
    if (viewer && name == *viewer) continue;
    if (std::find(children.begin(), children.end(), name) != children.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

std::string snapshot(const Context& ctx) {
  auto scan = scan_children(ctx);
  auto viewer = invoking_user(ctx.env);

  json::Value snap = json::Value::object();
  snap["configured"] = !scan.children.empty();
  // Paired, as the daemon says in each state it publishes (it reads the
  // pairing once, when it starts); where no state says, whether there is a
  // pairing file for it to read. A guardian named in a limits file pairs
  // nothing.
  std::optional<bool> said;
  for (const auto& c : scan.children)
    if (c["paired"].is_boolean()) said = said.value_or(false) || c["paired"].get<bool>();
  bool paired = false;
  if (said) {
    paired = *said;
  } else {
    std::error_code ec;
    paired = fs::exists(fs::symlink_status(ctx.paths.pairing_file, ec));
  }
  for (auto& c : scan.children)
    if (!c["paired"].is_boolean()) c["paired"] = paired;
  snap["paired"] = paired;
  snap["askClient"] = ask_client_installed(ctx);
  auto cands = candidates(ctx, viewer, scan.users);
  // Without the set-up program an account is made a child by hand: only
  // one the daemon can keep is offered, with whether it is in the group.
  {
    std::error_code ec;
    snap["setupInstalled"] = fs::exists(fs::path(ctx.paths.installed_dir) / "tavrin-setup", ec);
    const std::string passwd = read_text(ctx.paths.passwd).value_or("");
    const std::string group = read_text(ctx.paths.group).value_or("");
    json::Value keepable = json::Value::array();
    for (const auto& name : cands) {
      const auto state = kept_state(passwd, group, name);
      if (state != "yes" && state != "notInGroup") continue;
      keepable.push_back(json::Value{{"user", name}, {"inGroup", state == "yes"}});
    }
    snap["keepable"] = std::move(keepable);
  }
  snap["candidates"] = std::move(cands);
  snap["children"] = std::move(scan.children);
  auto code = device_code(ctx.paths);
  snap["deviceCode"] = code ? json::Value(*code) : json::Value(nullptr);

  // A pair token that is gone was used by a phone (or removed): the invite
  // behind it can no longer pair anything.
  std::error_code ec;
  auto token = fs::symlink_status(ctx.paths.pair_token_file, ec);
  if (token.type() == fs::file_type::not_found) ctx.invite.drop();
  auto invite = ctx.invite.current(ctx.mono.now());
  snap["invited"] = invite.has_value();
  snap["secsLeft"] = invite ? json::Value(invite->secs_left) : json::Value(nullptr);
  std::optional<std::string> qr;
  if (invite) qr = qr_svg(ctx, invite->link);
  snap["qr"] = qr ? json::Value(*qr) : json::Value(nullptr);
  // Without a picture the page shows the link itself, for copying by hand.
  snap["inviteLink"] = invite && !qr ? json::Value(invite->link) : json::Value(nullptr);
  snap["paused"] = fs::exists(fs::symlink_status(ctx.paths.pause_flag, ec));

  json::Value v = json::Value::object();
  v["user"] = viewer ? json::Value(*viewer) : json::Value(nullptr);
  v["isWard"] = has_limits_file(ctx.paths, viewer);
  snap["viewer"] = std::move(v);

  if (ctx.env.get("TAVRIN_CONSOLE_DEBUG")) {
    auto again = scan_children(ctx);
    std::fprintf(stderr, "[status] limits_dir readable: %s; children found: %zu\n", again.listing.c_str(),
                 snap["children"].size());
  }
  return json::dump(snap);
}

}  // namespace tavrin::console
