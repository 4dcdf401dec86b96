/*
 * Turns environment variables and command-line arguments into the panel's startup settings: title,
 * detail, extra lines, the managed uid, the ask switch and the offline unlock state. Most lookups
 * go through an EnvLookup callable, so callers can pass real_env or a substitute, and real_env
 * treats values that are not valid UTF-8 as unset. For title and detail an environment value beats
 * the positional argument, and a blank result gives the default. RateLimit counts failed unlock
 * codes and sets lockouts that grow per level, and UnlockState::from_env reads the expected code
 * once, then wipes it from the environment.
 */
#include "tavrin/lock/inputs.hpp"

#include <cstdlib>
#include <cstring>

#include "tavrin/lock/text.hpp"

namespace tavrin::lock {

// An unset variable and one with invalid UTF-8 both come back as nullopt, so callers see the same
// thing for each.
std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(v)) return std::nullopt;
  return std::string(v);
}

namespace {

// The argument is used only when the variable is unset, so a set but blank variable hides the
// argument and yields the fallback; a nullopt argument (invalid UTF-8 on the command line) counts
// as absent.
std::string pick(const EnvLookup& env, const char* name, const std::optional<std::string>* arg,
                 std::string_view fallback) {
  std::optional<std::string> taken = env(name);
  if (!taken && arg != nullptr) taken = *arg;
  if (!taken || trim_ws(*taken).empty()) return std::string(fallback);
  return *taken;
}

}  // namespace

// args[0] is the title and args[1] the detail; any further arguments are ignored.
LockText startup_text(const EnvLookup& env, const std::vector<std::optional<std::string>>& args) {
  LockText t;
  t.title = pick(env, "TAVRIN_LOCK_TITLE", args.size() > 0 ? &args[0] : nullptr, kDefaultTitle);
  t.detail = pick(env, "TAVRIN_LOCK_DETAIL", args.size() > 1 ? &args[1] : nullptr, kDefaultDetail);
  t.lines = extra_lines(env("TAVRIN_LOCK_LINES").value_or(""));
  return t;
}

// Splits on LF, drops a CR just before each LF, trims each line, skips blank lines and stops once
// kMaxExtraLines lines are kept; for example "a\r\n\n b " gives {"a", "b"}.
std::vector<std::string> extra_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size() && out.size() < kMaxExtraLines) {
    std::size_t lf = text.find('\n', start);
    std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ws(line);
    if (!line.empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// A failure after an expired lockout starts a fresh count. Every fifth failure sets a lockout of
// 30 seconds shifted left by the level, capped at 300: levels 0 to 4 give 30, 60, 120, 240 and 300
// (480 capped). level is not reset here, so later lockouts stay long.
void RateLimit::on_fail(Instant now) {
  if (locked_until && !(now < *locked_until)) {
    failures = 0;
    locked_until.reset();
  }
  ++failures;
  if (failures >= 5) {
    const std::uint32_t shift = level < 4 ? level : 4;
    std::uint64_t secs = 30ull << shift;
    if (secs > 300) secs = 300;
    locked_until = now + std::chrono::seconds(secs);
    // Stopping at UINT32_MAX keeps the level from wrapping back to a short lockout.
    if (level != UINT32_MAX) ++level;
    failures = 0;
  }
}

// The challenge must have non-space text and is stored untrimmed; the code must be exactly eight
// ASCII digits, and any other byte rejects the whole state.
std::optional<UnlockState> UnlockState::from_values(const std::optional<std::string>& challenge,
                                                    const std::optional<std::string>& expect) {
  if (!challenge || trim_ws(*challenge).empty()) return std::nullopt;
  if (!expect || expect->size() != 8) return std::nullopt;
  UnlockState st;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = (*expect)[i];
    if (c < '0' || c > '9') return std::nullopt;
    st.expect[i] = c;
  }
  st.challenge = *challenge;
  return st;
}

std::optional<UnlockState> UnlockState::from_env() {
  std::optional<std::string> expect;
  if (char* raw = std::getenv("TAVRIN_LOCK_UNLOCK_EXPECT")) {
    // The variable is wiped and removed even when its value is not valid UTF-8, so a bad value
    // cannot be read later either.
    if (utf8_valid(raw)) expect = std::string(raw);
    // Scrub the bytes in place (they may be the process's initial environment
    // block, which /proc shows), then drop the variable.
    std::memset(raw, 0, std::strlen(raw));
    ::unsetenv("TAVRIN_LOCK_UNLOCK_EXPECT");
  }
  auto st = from_values(real_env("TAVRIN_LOCK_CHALLENGE"), expect);
  // from_values has already copied the digits into st.expect, so the local copy is zeroed before
  // it goes away.
  if (expect) std::fill(expect->begin(), expect->end(), '\0');
  return st;
}

// Trims, accepts one leading '+', allows only digits and checks the bound after each digit so the
// 64-bit total cannot overflow: "4294967296" fails on its last digit, while "-1" and "+" alone
// give nullopt.
std::optional<std::uint32_t> parse_uid(std::string_view text) {
  std::string_view s = trim_ws(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> managed_uid_from_env(const EnvLookup& env) {
  auto v = env("TAVRIN_LOCK_UID");
  if (!v) return std::nullopt;
  return parse_uid(*v);
}

// Only the exact value "1" counts as on; "true" or " 1" are off.
bool env_on(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v && *v == "1";
}

bool ask_permission(const EnvLookup& env) {
  return env_on(env, "TAVRIN_LOCK_CAN_ASK") && env("TAVRIN_LOCK_USER").has_value();
}

}  // namespace tavrin::lock
