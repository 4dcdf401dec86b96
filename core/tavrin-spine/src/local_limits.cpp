/*
 * Handles a child's on-device limits: JSON for the wake/bedtime window, the device limits and the
 * child config, and checks for values typed into a form. It reads a config file in either its
 * current shape or an older bare-limits shape, and does look-ups in passwd and group text. Limits
 * become a weekly schedule with one window for Monday to Friday, and the weekend window (or the
 * same one) for Saturday and Sunday. The account look-ups treat each line as colon-separated
 * fields, walked with each_line and field without copying.
 */
#include "tavrin/spine/local_limits.hpp"

#include "tavrin/primitives/json_words.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/schedule/tz.hpp"

namespace tavrin::spine {

namespace text = primitives::text;

namespace {

// "HH:MM": two digits, a colon, two digits; hour below 24, minute below 60.
bool is_clock_time(std::string_view s) {
  // "07:30" and "23:59" pass, "7:30" fails on length, and "24:00" fails on the hour.
  if (s.size() != 5 || s[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (!text::is_ascii_digit(s[i])) return false;
  const int hour = (s[0] - '0') * 10 + (s[1] - '0');
  const int minute = (s[3] - '0') * 10 + (s[4] - '0');
  return hour < 24 && minute < 60;
}

template <class T>
std::optional<T> take(json::Result<T> r) {
  // The error is dropped, since callers here only need to know whether a value was read.
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Hands `visit` each line of `text` in order (split at LF, a CR before it
// dropped; no line after a final LF) until it returns true. The daemon reads
// the user database many times a pass: lines are visited in place and
// fields found on demand, so a look-up allocates nothing.
template <class Visit>
void each_line(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  // The `<=` lets a text without a final LF still hand over its last line, while an empty text
  // hands over none. For example, "a\r\nb" visits "a" then "b".
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    if (last && line.empty()) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (visit(line)) return;
    if (last) break;
    pos = nl + 1;
  }
}

// Colon-separated field `index` of a line; none when the line has fewer
// fields. Field 0 always exists (a blank line is one empty field).
std::optional<std::string_view> field(std::string_view line, std::size_t index) {
  std::size_t from = 0;
  // Each step skips past one more colon. In "kid:x:1001:1001::/home/kid:/bin/sh", index 2 gives
  // "1001" and index 4 gives the empty field.
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t c = line.find(':', from);
    if (c == std::string_view::npos) return std::nullopt;
    from = c + 1;
  }
  // For the last field, find returns npos, and npos minus `from` is large enough for substr to
  // take the rest of the line.
  return line.substr(from, line.find(':', from) - from);
}

// Field 0 is always present, so the dereference holds for any line.
std::string_view name_of(std::string_view line) { return *field(line, 0); }

// Also used for gid fields.
std::optional<std::uint32_t> read_uid(std::string_view field) { return text::parse_u32(field); }

}  // namespace

// ---------------------------------------------------------------- DayWindow

json::Result<DayWindow> DayWindow::read_json(const json::Value& v, const json::Ctx& ctx) {
  // Both times are only read as text here. Their HH:MM form is checked by DeviceLimits::validate
  // and by check_entered.
  auto r = json::RecordReader::open(v, ctx, "DayWindow", {"wake", "bedtime"});
  if (!r) return std::unexpected(r.error());
  auto wake = r->req<std::string>("wake");
  if (!wake) return std::unexpected(wake.error());
  auto bedtime = r->req<std::string>("bedtime");
  if (!bedtime) return std::unexpected(bedtime.error());
  return DayWindow{std::move(*wake), std::move(*bedtime)};
}

json::Ordered DayWindow::write_json() const {
  return json::ObjectWriter().field("wake", wake).field("bedtime", bedtime).take();
}

// ---------------------------------------------------------------- DeviceLimits

json::Result<DeviceLimits> DeviceLimits::read_json(const json::Value& v, const json::Ctx& ctx) {
  // No ranges are checked while reading; validate does that afterwards.
  auto r = json::RecordReader::open(v, ctx, "DeviceLimits", {"tz", "wake", "bedtime", "dailyMinutes", "weekend"});
  if (!r) return std::unexpected(r.error());
  DeviceLimits d;
  auto tz = r->req<std::string>("tz");
  if (!tz) return std::unexpected(tz.error());
  auto wake = r->req<std::string>("wake");
  if (!wake) return std::unexpected(wake.error());
  auto bedtime = r->req<std::string>("bedtime");
  if (!bedtime) return std::unexpected(bedtime.error());
  auto daily = r->req<std::uint32_t>("dailyMinutes");
  if (!daily) return std::unexpected(daily.error());
  auto weekend = r->opt<DayWindow>("weekend");
  if (!weekend) return std::unexpected(weekend.error());
  d.tz = std::move(*tz);
  d.wake = std::move(*wake);
  d.bedtime = std::move(*bedtime);
  d.daily_minutes = *daily;
  d.weekend = std::move(*weekend);
  return d;
}

json::Ordered DeviceLimits::write_json() const {
  return json::ObjectWriter()
      .field("tz", tz)
      .field("wake", wake)
      .field("bedtime", bedtime)
      .field("dailyMinutes", daily_minutes)
      .opt("weekend", weekend)
      .take();
}

std::string DeviceLimits::serialize() const { return json::dump_pretty(write_json()); }

std::optional<std::string> DeviceLimits::validate() const {
  // Problems are reported one at a time, in this order. Bedtime is not compared with wake and the
  // zone is not looked up here; check_entered and unknown_zone do those.
  if (!is_clock_time(wake) || !is_clock_time(bedtime)) return "wake/bedtime must be HH:MM";
  if (weekend && (!is_clock_time(weekend->wake) || !is_clock_time(weekend->bedtime)))
    return "weekend wake/bedtime must be HH:MM";
  if (daily_minutes < 1 || daily_minutes > 1440) return "dailyMinutes must be between 1 and 1440";
  if (text::trim(tz).empty()) return "tz is required";
  return std::nullopt;
}

schedule::WindowList DeviceLimits::weekday_window() const {
  return {schedule::GrantScheduleWindow{wake, bedtime}};
}

schedule::GrantSchedule DeviceLimits::to_schedule(std::uint64_t issued_at) const {
  schedule::GrantSchedule s;
  s.v = 1;
  s.tz = tz;
  s.paused = std::nullopt;
  const auto weekday = weekday_window();
  // Without a weekend window, Saturday and Sunday get the weekday window.
  const auto weekend_days =
      weekend ? schedule::WindowList{schedule::GrantScheduleWindow{weekend->wake, weekend->bedtime}} : weekday;
  s.weekly.mon = weekday;
  s.weekly.tue = weekday;
  s.weekly.wed = weekday;
  s.weekly.thu = weekday;
  s.weekly.fri = weekday;
  s.weekly.sat = weekend_days;
  s.weekly.sun = weekend_days;
  s.overrides = std::nullopt;
  s.issued_at = issued_at;
  return s;
}

// ---------------------------------------------------------------- ChildConfig

json::Ordered ChildConfig::write_json() const {
  // Unset parts are left out of the object.
  return json::ObjectWriter().opt("subject", subject).opt("limits", limits).opt("learning", learning).take();
}

std::string ChildConfig::serialize() const { return json::dump_pretty(write_json()); }

namespace local_limits {

namespace {

std::optional<DeviceLimits> usable_limits(const json::Value& v, const json::Ctx& ctx) {
  auto d = take(DeviceLimits::read_json(v, ctx));
  // Limits that read but fail validate are discarded with no message, the same as limits that do
  // not read.
  if (!d || d->validate()) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::string> check_entered(const DeviceLimits& limits, const FieldNames& names) {
  auto window = [](std::string_view wake, std::string_view bedtime, std::string_view wake_name,
                   std::string_view bedtime_name) -> std::optional<std::string> {
    if (wake.empty() != bedtime.empty())
      return "Fill in both " + std::string(wake_name) + " and " + std::string(bedtime_name) + ", or neither.";
    for (auto [value, name] : {std::pair{wake, wake_name}, std::pair{bedtime, bedtime_name}})
      if (!is_clock_time(value)) return std::string(name) + " must be a time of day such as 07:30 (HH:MM).";
    // Two clock times compare as text.
    if (bedtime <= wake) return std::string(bedtime_name) + " must be later than " + std::string(wake_name) + ".";
    return std::nullopt;
  };
  // Checks run weekday window first, then daily minutes, then the weekend window, and the first
  // problem found is returned. Equal times fail, so 07:30 to 07:30 gives the "must be later"
  // message.
  if (auto msg = window(limits.wake, limits.bedtime, names.wake, names.bedtime)) return msg;
  if (limits.daily_minutes < 1 || limits.daily_minutes > 1440)
    return std::string(names.daily) + " must be between 1 and 1440.";
  // The weekend window is checked only when the limits have one and the form names weekend fields.
  if (limits.weekend && !names.weekend_wake.empty())
    return window(limits.weekend->wake, limits.weekend->bedtime, names.weekend_wake, names.weekend_bedtime);
  return std::nullopt;
}

std::expected<DeviceLimits, std::string> parse_form_fields_over(const std::vector<std::string>& answers,
                                                               const DeviceLimits& current, const FieldNames& names) {
  // Answers go by position: 0 wake, 1 bedtime, 2 daily minutes, 3 and 4 weekend from and until. A
  // missing or blank answer keeps the current value.
  auto answer = [&](std::size_t i) {
    return i < answers.size() ? std::string(text::trim(answers[i])) : std::string();
  };
  DeviceLimits next = current;
  if (auto daily = answer(2); !daily.empty()) {
    // A leading '+' is dropped, so "+90" sets 90 minutes.
    auto minutes = text::parse_u32(daily.starts_with('+') ? std::string_view(daily).substr(1) : daily);
    if (!minutes) return std::unexpected(std::string(names.daily) + " must be a whole number of minutes.");
    next.daily_minutes = *minutes;
  }
  // Either weekend answer replaces the whole weekend window. Entering only one leaves the other
  // side empty, for check_entered to report.
  if (auto from = answer(3), until = answer(4); !from.empty() || !until.empty())
    next.weekend = DayWindow{from, until};
  if (auto wake = answer(0); !wake.empty()) next.wake = wake;
  if (auto bedtime = answer(1); !bedtime.empty()) next.bedtime = bedtime;
  // The form's own checks run first, so their field-named messages come before validate's more
  // general ones.
  if (auto msg = check_entered(next, names)) return std::unexpected(*msg);
  if (auto msg = next.validate()) return std::unexpected(*msg);
  return next;
}

std::optional<std::string> unknown_zone(std::string_view tz) {
  if (schedule::tz::find_zone(tz)) return std::nullopt;
  return "time zone " + text::debug_quote(tz) + " isn't one this computer knows";
}

bool valid_subject_hex(std::string_view s) {
  // Exactly 64 hex digits of either case are required; parse_child_config lowercases a subject
  // that passes.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!text::is_ascii_hexdigit(c)) return false;
  return true;
}

// Reads leniently: any part that does not read or validate is dropped. None comes back only when
// nothing usable remains.
std::optional<ChildConfig> parse_child_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  const json::Value& root = doc->root;
  const json::Ctx ctx = doc->ctx();

  // The file as a config: an object whose "subject", when given, is text.
  bool as_config = false;
  const json::Value* subject = nullptr;
  const json::Value* limits = nullptr;
  const json::Value* learning = nullptr;
  if (root.is_object()) {
    auto r = json::RecordReader::open(root, ctx, "RawChildConfig", {"subject", "limits", "learning"});
    if (r) {
      subject = r->find("subject");
      limits = r->find("limits");
      learning = r->find("learning");
      if (subject && subject->is_null()) subject = nullptr;
      if (limits && limits->is_null()) limits = nullptr;
      if (learning && learning->is_null()) learning = nullptr;
      // A root counts as a config when its subject, if any, is text and at least one of the three
      // keys is non-null. {"subject": 5} does not count, so it is tried as bare limits and fails.
      as_config = (!subject || subject->is_string()) && (subject || limits || learning);
    }
  }

  if (as_config) {
    ChildConfig cfg;
    if (subject) {
      const auto& s = subject->get_ref<const std::string&>();
      // A subject that is not 64 hex digits is dropped without failing the file.
      if (valid_subject_hex(s)) cfg.subject = text::ascii_lower(s);
    }
    if (limits) cfg.limits = usable_limits(*limits, ctx);
    if (learning) {
      auto l = proto::GrantLearning::from_value(*learning);
      if (l) cfg.learning = std::move(*l);
    }
    if (!cfg.subject && !cfg.limits && !cfg.learning) return std::nullopt;
    return cfg;
  }

  // An older file: the limits alone, as the whole object.
  auto bare = usable_limits(root, ctx);
  if (!bare) return std::nullopt;
  ChildConfig cfg;
  cfg.limits = std::move(*bare);
  return cfg;
}

// Checks the text and any limits in it, returning the first problem as a message, then hands the
// text to parse_child_config for the result. With {"limits": null, "subject": "zz"} nothing fails
// here, but the subject is not valid hex, so the call ends in the "nothing in it" message.
std::expected<ChildConfig, std::string> read_child_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(json::plain_problem("invalid UTF-8"));
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(json::plain_problem(doc.error().message, text));
  const json::Value& root = doc->root;
  // An empty object is a valid config with nothing set.
  if (root.is_object() && root.empty()) return ChildConfig{};
  // The limits the file holds: its "limits", or the whole of an older file
  // that has none of the config's keys.
  const json::Value* limits = nullptr;
  if (root.is_object()) {
    if (auto it = root.find("limits"); it != root.end())
      limits = it->is_null() ? nullptr : &*it;
    else if (!root.contains("subject") && !root.contains("learning"))
      limits = &root;
  }
  if (limits) {
    auto read = DeviceLimits::read_json(*limits, doc->ctx());
    if (!read) return std::unexpected(json::plain_problem(read.error().message));
    if (auto msg = read->validate()) return std::unexpected(*msg);
    // The schedule of a zone that does not load is never open: the child
    // would be locked all day with nothing said about why.
    if (auto msg = unknown_zone(read->tz)) return std::unexpected(*msg);
  }
  if (auto config = parse_child_config(text)) return std::move(*config);
  return std::unexpected("nothing in it reads as a child's limits");
}

// The search stops at the first line with the name. A matching line without a readable third field
// therefore gives none, even if a later line has one.
std::optional<std::uint32_t> uid_for_user(std::string_view passwd, std::string_view user) {
  std::optional<std::uint32_t> out;
  each_line(passwd, [&](std::string_view line) {
    if (name_of(line) != user) return false;
    if (auto uid = field(line, 2)) out = read_uid(*uid);
    return true;
  });
  return out;
}

namespace {

// The first line with at least `min_fields` fields whose third reads as `uid`.
std::optional<std::string_view> line_for_uid(std::string_view passwd, std::uint32_t uid, std::size_t min_fields) {
  std::optional<std::string_view> out;
  each_line(passwd, [&](std::string_view line) {
    // Callers pass at least 3, so field 2 exists whenever the field-count check passes.
    if (!field(line, min_fields - 1) || read_uid(*field(line, 2)) != uid) return false;
    out = line;
    return true;
  });
  return out;
}

}  // namespace

std::optional<std::string> user_for_uid(std::string_view passwd, std::uint32_t uid) {
  if (auto line = line_for_uid(passwd, uid, 3)) return std::string(name_of(*line));
  return std::nullopt;
}

std::optional<std::string> home_for_uid(std::string_view passwd, std::uint32_t uid) {
  // Field 5 is the home directory of a passwd line.
  if (auto line = line_for_uid(passwd, uid, 6)) return std::string(*field(*line, 5));
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> line_fields(std::string_view text, std::string_view name) {
  // Collects all fields of the first line named `name`. The views point into `text` and are valid
  // only while it is.
  std::optional<std::vector<std::string_view>> out;
  each_line(text, [&](std::string_view line) {
    if (name_of(line) != name) return false;
    out.emplace();
    for (std::size_t i = 0;; ++i) {
      auto f = field(line, i);
      if (!f) break;
      out->push_back(*f);
    }
    return true;
  });
  return out;
}

std::optional<std::uint32_t> gid_for_uid(std::string_view passwd, std::uint32_t uid) {
  // Field 3 is the group id; none is returned when it is not a number.
  if (auto line = line_for_uid(passwd, uid, 4)) return read_uid(*field(*line, 3));
  return std::nullopt;
}

std::vector<std::uint32_t> gids_with_member(std::string_view group, std::string_view user) {
  std::vector<std::uint32_t> out;
  each_line(group, [&](std::string_view line) {
    // Only lines with at least four fields and a numeric group id are considered. The lambda
    // returns false so every line is visited, and each line adds its gid at most once.
    if (!field(line, 3)) return false;
    auto gid = read_uid(*field(line, 2));
    if (!gid) return false;
    for (const auto& m : parse_group_members(group, name_of(line)))
      if (m == user) {
        out.push_back(*gid);
        break;
      }
    return false;
  });
  return out;
}

// Maps each wanted name to the first line that starts with it, kept raw with any CR, which is why
// the walk is written out instead of using each_line. Repeated names collapse into one key, and
// names with no line are removed before returning.
std::map<std::string_view, std::string_view> first_lines(std::string_view table,
                                                         const std::vector<std::string_view>& names) {
  std::map<std::string_view, std::string_view> out;
  for (auto n : names) out.emplace(n, std::string_view{});
  std::size_t pos = 0;
  while (pos <= table.size()) {
    const std::size_t nl = table.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    const std::string_view raw = table.substr(pos, last ? std::string_view::npos : nl - pos);
    if (last && raw.empty()) break;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A named line is never empty: an empty value is one not found yet.
    if (auto it = out.find(name_of(line)); it != out.end() && it->second.empty()) it->second = raw;
    if (last) break;
    pos = nl + 1;
  }
  std::erase_if(out, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

// Members come from the first line with the name, split at commas and trimmed, with empty parts
// skipped: " a, b,,c" gives a, b and c. A line with fewer than four fields gives an empty list.
std::vector<std::string> parse_group_members(std::string_view group, std::string_view name) {
  std::vector<std::string> out;
  each_line(group, [&](std::string_view line) {
    if (name_of(line) != name) return false;
    auto members = field(line, 3);
    if (!members) return true;
    std::string_view list = *members;
    std::size_t pos = 0;
    while (true) {
      std::size_t c = list.find(',', pos);
      std::string_view part = text::trim(list.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
      if (!part.empty()) out.emplace_back(part);
      if (c == std::string_view::npos) break;
      pos = c + 1;
    }
    return true;
  });
  return out;
}

}  // namespace local_limits

}  // namespace tavrin::spine
