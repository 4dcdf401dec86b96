// Page commands: one message in, one program run with an explicit argument
// list, one sentence out, then the snapshot. No shell, and no page value is
// ever passed where a helper would read it as an option.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console_internal.hpp"
#include "tavrin/console/console.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrin::console {

namespace json = primitives::json;
namespace text = primitives::text;
namespace fs = std::filesystem;
using sys::process::Command;
using sys::process::Output;
using sys::process::RunResult;
using sys::process::Stdio;

namespace {

// The fixed sentences a command's toast can show; a command either returns one of these or builds
// its own.
constexpr std::string_view kNoHelper = "Couldn't start the helper. Is Tavrin installed correctly?";
constexpr std::string_view kIncomplete = "That didn't complete. Please try again.";
constexpr std::string_view kChooseAccount = "Choose an account first.";
constexpr std::string_view kMissing = "Some values are missing.";
constexpr std::string_view kNotAuthorised = "Couldn't get an admin's approval, so nothing was changed.";
constexpr std::string_view kWindowOrder = "“Until” must be later than “From”.";
constexpr std::string_view kChooseMinutes = "Choose how many minutes to ask for.";
constexpr std::string_view kNoBucket = "Couldn't tell which allowance to ask for.";
constexpr std::string_view kNoApp = "Couldn't tell which app to ask about.";
// The page says the same where it offers no asks.
// The tray's asks go through the daemon's bus name, which the system bus
// may not let it own: they are named only for when they can be chosen.
constexpr std::string_view kNoAskClient =
    "Asking from here needs the tavrin program, which isn't installed on this computer. Use the asks in the menu "
    "of Tavrin's icon in the panel when they can be chosen, or ask a grown-up in person.";

// The site and the domains that learning_document writes into the one app it declares.
constexpr std::string_view kLearningUrl = "https://www.khanacademy.org/";
constexpr std::string_view kLearningDomains[] = {"khanacademy.org", "kastatic.org",  "kasandbox.org",
                                                 "youtube-nocookie.com", "ytimg.com", "googlevideo.com"};

// The page's message, read leniently: anything that is not there as the
// expected type counts as absent.
class Message {
 public:
  // Text that is not JSON, or JSON that is not an object, leaves root_ as an empty object, so
  // every lookup below reads as absent.
  explicit Message(std::string_view text) {
    if (auto v = json::parse_value(text); v && v->is_object()) root_ = std::move(*v);
  }
  std::string str(std::string_view key) const {
    auto it = root_.find(key);
    return it != root_.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    auto it = root_.find(key);
    if (it == root_.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned number above the int64 maximum counts as absent instead of wrapping to a
    // negative value, e.g. 9223372036854775808 gives nullopt.
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return it->get<std::int64_t>();
  }
  // Only a JSON true counts: the string "true" or the number 1 reads as false.
  bool is_true(std::string_view key) const {
    auto it = root_.find(key);
    return it != root_.end() && it->is_boolean() && it->get<bool>();
  }

 private:
  json::Value root_ = json::Value::object();
};

struct Outcome {
  std::string sentence;
  bool ok = false;
};
Outcome ok(std::string s) { return {std::move(s), true}; }
Outcome err(std::string_view s) { return {std::string(s), false}; }

// An unset variable, or one that is not valid UTF-8, reads as empty text.
std::string env_text(const Environment& env, std::string_view name) {
  auto v = env.get(name);
  return v && text::is_valid_utf8(*v) ? *v : std::string();
}

// pkexec env [DISPLAY=..] [XAUTHORITY=..] /usr/sbin/<helper> args...
Command privileged(const Context& ctx, std::string_view helper, std::vector<std::string> args,
                   bool always_display = false) {
  // The page's values only ever follow the helper's path, so pkexec and env never see them as
  // their own arguments. DISPLAY and XAUTHORITY are left out when empty, unless always_display
  // passes them as "DISPLAY=" and "XAUTHORITY=".
  Command cmd;
  cmd.program = "pkexec";
  cmd.args.push_back("env");
  for (std::string_view var : {"DISPLAY", "XAUTHORITY"}) {
    auto v = env_text(ctx.env, var);
    if (always_display || !v.empty()) cmd.args.push_back(std::string(var) + "=" + v);
  }
  // The helper runs from sbin_dir, while helper_installed looks in installed_dir; the two differ
  // only under Paths::under.
  cmd.args.push_back((fs::path(ctx.paths.sbin_dir) / helper).string());
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return cmd;
}

std::string lossy_trim(std::string_view bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

// The first line a failed helper wrote, without its "<helper>: " prefixes.
std::string helper_sentence(std::string_view helper, std::string_view err_bytes) {
  // For example, "tavrin-settings: tavrin-settings: account not managed\nsecond line" gives
  // "account not managed"; every repeated prefix is removed.
  auto all = lossy_trim(err_bytes);
  std::string_view line = all;
  line = line.substr(0, line.find('\n'));
  const std::string prefix = std::string(helper) + ": ";
  while (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  return std::string(text::trim(line));
}

// pkexec also ends with 127 when the program it was to run is missing: a
// person is told that the helper is not installed rather than that approval
// failed.
bool helper_installed(const Context& ctx, std::string_view helper) {
  struct stat st {};
  const auto path = fs::path(ctx.paths.installed_dir) / helper;
  // A helper counts as missing only when stat fails with ENOENT. Any other stat error counts as
  // installed, so the approval message is shown instead.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// One mapping of a privileged run's end for every command. pkexec ends with
// 126 when the prompt was dismissed and 127 when it could not authorise at
// all (no polkit, not an admin); its own error text is never shown. Any
// other failure is the helper's, told by its first line.
Outcome finish_privileged(const Context& ctx, std::string_view helper, const RunResult<Output>& r,
                          std::string_view success) {
  // No result at all means the runner could not run pkexec, so the helper was never reached.
  if (!r) return err(kNoHelper);
  if (r->status.success()) return ok(std::string(success));
  if (r->status.code() == 126) return err(denied_message(ctx));
  if (r->status.code() == 127 && !helper_installed(ctx, helper))
    return err(std::string(helper) + " isn't installed on this computer, so nothing was changed.");
  if (r->status.code() == 127) return err(kNotAuthorised);
  // No exit code means the run ended without one; the page gets the generic retry sentence.
  if (!r->status.code()) return err(kIncomplete);
  auto said = helper_sentence(helper, r->err);
  // A helper that failed silently also gets the generic retry sentence.
  return said.empty() ? err(kIncomplete) : Outcome{said, false};
}

// Runs with the helper's standard error kept for the sentence; it still
// reaches the console's own.
RunResult<Output> run_keeping_err(const Context& ctx, Command cmd) {
  // Standard output goes to the console's own. Standard error is captured for helper_sentence,
  // then written back out below so it is not lost.
  cmd.out = Stdio::Inherit;
  cmd.err = Stdio::Capture;
  auto r = ctx.runner.run(cmd);
  if (r && !r->err.empty()) std::fwrite(r->err.data(), 1, r->err.size(), stderr);
  return r;
}

Outcome run_helper(const Context& ctx, std::string_view helper, std::vector<std::string> args,
                   std::string_view success) {
  return finish_privileged(ctx, helper, run_keeping_err(ctx, privileged(ctx, helper, std::move(args))), success);
}

bool is_hhmm(std::string_view s) {
  // "07:30" passes, "7:30" fails on length, and "24:00" and "12:60" fail the range checks.
  if (s.size() != 5 || s[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (!text::is_ascii_digit(s[i])) return false;
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h < 24 && m < 60;
}

// A user the console may hand to a privileged helper.
std::optional<Outcome> refuse_user(const std::string& user) {
  // The empty check comes first; is_login_name also refuses empty text.
  if (user.empty() || !is_login_name(user)) return err(kChooseAccount);
  return std::nullopt;
}

Outcome cmd_setup(const Context& ctx, const Message& m) {
  auto user = m.str("user");
  if (auto r = refuse_user(user)) return *r;
  // Setting up an account demotes it: only an ordinary account still free
  // to become a child may be named.
  auto scan = scan_children(ctx);
  auto cands = candidates(ctx, invoking_user(ctx.env), scan.users);
  if (std::find(cands.begin(), cands.end(), user) == cands.end()) return err(kChooseAccount);
  return run_helper(ctx, "tavrin-setup", {user}, "Tavrin is set up.");
}

Outcome cmd_limits(const Context& ctx, const Message& m) {
  auto user = m.str("user"), wake = m.str("wake"), bedtime = m.str("bedtime");
  auto daily = m.integer("daily");
  // Absent, non-integer, zero or negative daily minutes all count as missing.
  if (user.empty() || wake.empty() || bedtime.empty() || !daily || *daily <= 0) return err(kMissing);
  if (!is_hhmm(wake) || !is_hhmm(bedtime)) return err(kMissing);
  // Two valid clock times compare as text. A window that ends at or before
  // its start is never open, which would lock the child out all day.
  if (bedtime <= wake) return err(kWindowOrder);
  // The user is checked after the times, so a message with both a bad window and a bad user is
  // told about the window.
  if (auto r = refuse_user(user)) return *r;
  const auto r = run_keeping_err(
      ctx, privileged(ctx, "tavrin-settings",
                      {"--set", user, "--wake", wake, "--bedtime", bedtime, "--daily", std::to_string(*daily)}));
  // A successful result is kept, and a note on standard error replaces "Limits saved." below.
  auto out = finish_privileged(ctx, "tavrin-settings", r, "Limits saved.");
  // Saved, and the helper said why that is not the whole story (the account
  // is not managed, or the file it replaced could not be read).
  if (out.ok)
    if (auto said = helper_sentence("tavrin-settings", r->err); !said.empty()) {
      // Only the first byte is raised, and only when it is ASCII a-z: "account not managed"
      // becomes "Account not managed".
      if (text::is_ascii_lower(said.front())) said.front() = static_cast<char>(said.front() - 'a' + 'A');
      out.sentence = std::move(said);
    }
  return out;
}

Outcome cmd_learning(const Context& ctx, const Message& m) {
  auto user = m.str("user");
  if (auto r = refuse_user(user)) return *r;
  // Anything but an explicit true, including an absent key, turns learning time off.
  if (!m.is_true("khan"))
    return run_helper(ctx, "tavrin-settings", {"--clear-learning", user}, "Learning time turned off.");
  auto cmd = privileged(ctx, "tavrin-settings", {"--set-learning", user});
  // The document is handed to the helper as the command's input, stamped with the current
  // wall-clock time in Unix seconds.
  cmd.input = learning_document(ctx.wall.now_utc());
  auto r = run_keeping_err(ctx, std::move(cmd));
  // A helper that was started but could not be waited on gets its own sentence, instead of
  // finish_privileged's generic one for a missing result.
  if (!r && r.error().step == sys::process::RunError::Step::Wait)
    return err("Couldn't finish the helper. Please try again.");
  return finish_privileged(ctx, "tavrin-settings", r, "Khan Academy is now time-free.");
}

Outcome cmd_adjust(const Context& ctx, const Message& m) {
  auto user = m.str("user");
  if (auto r = refuse_user(user)) return *r;
  auto minutes = m.integer("minutes");
  // Zero is refused. Any other value, negative included, goes to the helper unchanged.
  if (!minutes || *minutes == 0) return err("Choose an amount first.");
  auto r = ctx.runner.run(privileged(ctx, "tavrin-time", {"--user", user, "--minutes", std::to_string(*minutes)}));
  if (r && r->status.success()) {
    auto out = lossy_trim(r->out);
    // On success the helper's own trimmed output becomes the toast, with "Done." when it printed
    // nothing.
    return ok(out.empty() ? "Done." : out);
  }
  // The empty success text is never shown: successful runs have already returned above.
  return finish_privileged(ctx, "tavrin-time", r, {});
}

Outcome cmd_invite(const Context& ctx) {
  auto r = ctx.runner.run(privileged(ctx, "tavrin-pair-invite", {}));
  if (!r || !r->status.success()) return finish_privileged(ctx, "tavrin-pair-invite", r, {});
  auto link = lossy_trim(r->out);
  // Output that does not look like a pairing link is refused and never stored.
  if (!link.starts_with("tavrin://pair?")) return err("Couldn't prepare a pairing code. Please try again.");
  // Stored with the monotonic clock, so the invite expires kInviteLifetime later even if the wall
  // clock moves.
  ctx.invite.store(std::move(link), ctx.mono.now());
  return ok("Scan this with your phone.");
}

Outcome cmd_pair(const Context& ctx, const Message& m) {
  auto link = m.str("link"), subject = m.str("subject");
  if (!link.starts_with("bunker://")) return err("That link should start with bunker://");
  // The subject may be left out entirely. When it is given, it must be exactly 64 hex digits.
  if (!subject.empty() &&
      (subject.size() != 64 || !std::all_of(subject.begin(), subject.end(), text::is_ascii_hexdigit)))
    return err("The child's ID should be 64 letters and numbers.");
  std::vector<std::string> args{"--link", link};
  if (!subject.empty()) {
    args.push_back("--subject");
    args.push_back(subject);
  }
  return run_helper(ctx, "tavrin-pair", std::move(args), "Phone connected.");
}

void cmd_recovery(const Context& ctx) {
  // always_display passes DISPLAY and XAUTHORITY even when empty. The helper is spawned and not
  // waited for, so handle_command shows no toast, only the snapshot.
  auto cmd = privileged(ctx, "tavrin-recovery", {}, true);
  cmd.out = Stdio::Inherit;
  cmd.err = Stdio::Inherit;
  (void)ctx.runner.spawn_reaped(cmd);
}

// Unlike the admin commands, asks run kAskClient directly, without pkexec, and its standard output
// is discarded.
Outcome ask(const Context& ctx, std::vector<std::string> args, std::string success) {
  Command cmd;
  cmd.program = std::string(kAskClient);
  cmd.args = std::move(args);
  cmd.out = Stdio::Null;
  auto r = ctx.runner.run(cmd);
  // ENOENT at spawn means the program is not on this computer; any other start failure is worth
  // retrying.
  if (!r)
    return err(r.error().step == sys::process::RunError::Step::Spawn && r.error().os_errno == ENOENT
                   ? kNoAskClient
                   : "Couldn't start the tavrin program, so nothing was asked. Try again in a moment.");
  if (r->status.success()) return ok(std::move(success));
  // Exit codes 3 and 5 get their own sentences; any other failure shows the program's trimmed
  // standard error.
  if (r->status.code() == 3)
    return err("No phone is connected to this computer, so there's nobody to ask. Tell whoever set it up.");
  if (r->status.code() == 5) return err("Tavrin isn't running on this computer right now.");
  auto msg = lossy_trim(r->err);
  return msg.empty() ? err("Couldn't send that ask. Try again in a moment.") : Outcome{msg, false};
}

std::optional<std::int64_t> ask_minutes(const Message& m) {
  auto v = m.integer("minutes");
  // Only 1 to 240 minutes may be asked for; absent, zero or larger values are refused.
  if (!v || *v < 1 || *v > 240) return std::nullopt;
  return v;
}

Outcome cmd_ask(const Context& ctx, const Message& m) {
  auto minutes = ask_minutes(m);
  if (!minutes) return err(kChooseMinutes);
  auto n = std::to_string(*minutes);
  return ask(ctx, {"ask-for-more", n}, "Asked for " + n + (*minutes == 1 ? " more minute." : " more minutes."));
}

Outcome cmd_ask_bucket(const Context& ctx, const Message& m) {
  auto bucket = m.str("bucketId"), label = m.str("label");
  // A leading "-" is refused so the bucket can never be read as an option.
  if (bucket.empty() || bucket.starts_with('-')) return err(kNoBucket);
  auto minutes = ask_minutes(m);
  if (!minutes) return err(kChooseMinutes);
  return ask(ctx, {"ask-for-more", std::to_string(*minutes), "--bucket", bucket},
             "Asked for more " + (label.empty() ? bucket : label) + " time.");
}

Outcome cmd_ask_open(const Context& ctx, const Message& m) {
  auto pkg = m.str("pkg"), label = m.str("label");
  if (pkg.empty() || pkg.starts_with('-')) return err(kNoApp);
  std::vector<std::string> args{"ask-to-open", pkg};
  // A label beginning with "-" is left off the arguments rather than refusing the whole ask.
  if (!label.empty() && !label.starts_with('-')) args.push_back(label);
  return ask(ctx, std::move(args), "Asked to open " + (label.empty() ? pkg : label) + ".");
}

}  // namespace

// When PATH is unset, the search falls back to "/usr/bin:/bin".
bool ask_client_installed(const Context& ctx) {
  return sys::process::find_program(std::string(kAskClient), ctx.env.get("PATH").value_or("/usr/bin:/bin"))
      .has_value();
}

Paths Paths::production() {
  return Paths{.limits_dir = "/etc/tavrin/limits.d",
               .state_dir = "/run/tavrin/state",
               .pairing_file = "/var/lib/tavrin/pairing.json",
               .pair_token_file = "/var/lib/tavrin/pair-token.json",
               .device_pub = "/var/lib/tavrin/device.pub",
               .pause_flag = "/run/tavrin/paused",
               .passwd = "/etc/passwd",
               .group = "/etc/group",
               .sbin_dir = "/usr/sbin",
               .installed_dir = "/usr/sbin"};
}

Paths Paths::under(const std::string& root) {
  auto p = production();
  // sbin_dir is not in this list, so helpers still run from "/usr/sbin". With root "/tmp/t",
  // limits_dir becomes "/tmp/t/etc/tavrin/limits.d".
  for (auto* s : {&p.limits_dir, &p.state_dir, &p.pairing_file, &p.pair_token_file, &p.device_pub, &p.pause_flag,
                  &p.passwd, &p.group, &p.installed_dir})
    *s = root + *s;
  return p;
}

std::optional<std::string> RealEnvironment::get(std::string_view name) const {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void InviteState::store(std::string link, std::chrono::steady_clock::time_point at) {
  std::lock_guard g(m_);
  link_ = std::move(link);
  stored_at_ = at;
}

// Asking for the current invite is also what expires it, so no separate timer is needed.
std::optional<InviteState::Current> InviteState::current(std::chrono::steady_clock::time_point now) {
  std::lock_guard g(m_);
  if (!link_) return std::nullopt;
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stored_at_);
  if (elapsed >= kInviteLifetime) {
    link_.reset();
    return std::nullopt;
  }
  // Stored at 0 s and asked at 450 s gives 150 s left; at 600 s the link is dropped instead.
  auto left = (kInviteLifetime - elapsed).count();
  return Current{*link_, std::max<std::int64_t>(0, left)};
}

void InviteState::drop() {
  std::lock_guard g(m_);
  link_.reset();
}

bool is_login_name(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  if (!(text::is_ascii_lower(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return text::is_ascii_lower(c) || text::is_ascii_digit(c) || c == '_' || c == '-';
  });
}

// The first variable that is set and valid UTF-8 decides. If it is empty or all digits, no user is
// returned and later variables are not tried: PKEXEC_UID="1000" yields none even when USER is set.
std::optional<std::string> invoking_user(const Environment& env) {
  for (std::string_view var : {"PKEXEC_UID", "USER", "LOGNAME"}) {
    auto v = env.get(var);
    if (!v || !text::is_valid_utf8(*v)) continue;
    if (v->empty() || std::all_of(v->begin(), v->end(), text::is_ascii_digit)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool has_limits_file(const Paths& paths, const std::optional<std::string>& user) {
  // A name containing "/" is refused so the path cannot leave limits_dir.
  if (!user || user->empty() || user->find('/') != std::string::npos) return false;
  std::error_code ec;
  return fs::exists(fs::path(paths.limits_dir) / (*user + ".json"), ec);
}

std::string denied_message(const Context& ctx) {
  if (has_limits_file(ctx.paths, invoking_user(ctx.env)))
    return "Only an admin can change this. You can see everything here, but changes need the grown-up who set "
           "this computer up.";
  return "Cancelled — no admin password given, so nothing was changed.";
}

// issuedAt is written as 0 and then swapped for the real number in the pretty text. The rest of
// the layout comes from json::dump_pretty.
std::string learning_document(std::uint64_t now_unix) {
  json::Ordered app = json::Ordered::object();
  app["id"] = "khan-academy";
  app["label"] = "Khan Academy";
  app["kind"] = "site";
  app["url"] = kLearningUrl;
  app["domains"] = json::Ordered::array();
  for (auto d : kLearningDomains) app["domains"].push_back(d);
  json::Ordered doc = json::Ordered::object();
  doc["v"] = 1;
  doc["issuedAt"] = 0;
  doc["apps"] = json::Ordered::array({app});
  auto text = json::dump_pretty(doc);
  // The swap happens only where this exact piece is found; otherwise the 0 stays.
  constexpr std::string_view piece = "\"issuedAt\": 0";
  if (auto at = text.find(piece); at != std::string::npos)
    text.replace(at, piece.size(), "\"issuedAt\": " + std::to_string(now_unix));
  return text;
}

// Both texts go through the JSON encoder, so quotes and backslashes in a sentence cannot break the
// script.
std::string toast_script(std::string_view sentence, std::string_view kind) {
  return "window.__toast(" + json::dump(json::Value(std::string(sentence))) + ", " +
         json::dump(json::Value(std::string(kind))) + ");";
}

std::string snapshot_script(std::string_view snapshot_json) {
  return "window.__tavrin(" + std::string(snapshot_json) + ");";
}

// An unknown or missing cmd, and "recovery", produce no toast, only the snapshot.
void handle_command(const Context& ctx, std::string_view message, Sink& sink) {
  Message m(message);
  auto cmd = m.str("cmd");
  if (cmd == "close") {
    sink.close();
    return;
  }
  std::optional<Outcome> outcome;
  if (cmd == "setup") outcome = cmd_setup(ctx, m);
  else if (cmd == "limits") outcome = cmd_limits(ctx, m);
  else if (cmd == "learning") outcome = cmd_learning(ctx, m);
  else if (cmd == "adjust") outcome = cmd_adjust(ctx, m);
  else if (cmd == "ask") outcome = cmd_ask(ctx, m);
  else if (cmd == "askBucket") outcome = cmd_ask_bucket(ctx, m);
  else if (cmd == "askOpen") outcome = cmd_ask_open(ctx, m);
  else if (cmd == "pair") outcome = cmd_pair(ctx, m);
  else if (cmd == "invite") outcome = cmd_invite(ctx);
  else if (cmd == "recovery") cmd_recovery(ctx);
  if (outcome) sink.script(toast_script(outcome->sentence, outcome->ok ? "ok" : "err"));
  sink.script(snapshot_script(snapshot(ctx)));
}

void start_command(const Context& ctx, std::string message, std::shared_ptr<Sink> sink) {
  // Read before the message is moved into the thread, because the failure path below still needs
  // to know it.
  const bool closing = Message(message).str("cmd") == "close";
  // ctx is captured by reference, so it must outlive every detached command thread.
  if (primitives::threads::start_detached("console command", [&ctx, message = std::move(message), sink] {
        handle_command(ctx, message, *sink);
      }))
    return;
  // Even when no thread starts, "close" still closes the window, so the page is not left waiting.
  if (closing) return sink->close();
  sink->script(toast_script("Nothing was done: this computer couldn't start the work just now (it has run out of room "
                            "for new tasks). Try again in a moment.",
                            "err"));
  // An empty snapshot still answers the page, so it never waits for work that never began.
  sink->script(snapshot_script("{}"));
}

}  // namespace tavrin::console
