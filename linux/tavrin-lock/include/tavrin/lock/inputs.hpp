#pragma once
// The panel's inputs: its environment and command line, and the records
// built from them.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::lock {

using Instant = std::chrono::steady_clock::time_point;

// Looks a variable up; absent or not valid UTF-8 is nullopt.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, through the rule above.
std::optional<std::string> real_env(const char* name);

// What one screen of the panel says.
struct LockText {
  std::string title;
  std::string detail;
  std::vector<std::string> lines;
  bool operator==(const LockText&) const = default;
};

inline constexpr std::string_view kDefaultTitle = "Time's up for now";
inline constexpr std::string_view kDefaultDetail = "Ask your guardian — access resumes later.";
inline constexpr std::size_t kMaxExtraLines = 7;

// Title, detail and extra lines at start-up; args are the arguments after the
// program name (an argument that is not valid UTF-8 counts as absent).
LockText startup_text(const EnvLookup& env, const std::vector<std::optional<std::string>>& args);

// Splits at LF (a CR before it belongs to the separator), trims every line,
// drops the empty ones and keeps the first seven.
std::vector<std::string> extra_lines(std::string_view text);

// The limiter of wrong codes.
struct RateLimit {
  std::optional<Instant> locked_until;
  std::uint32_t failures = 0;
  std::uint32_t level = 0;

  void on_fail(Instant now);
  bool locked(Instant now) const { return locked_until && now < *locked_until; }
  bool operator==(const RateLimit&) const = default;
};

struct UnlockState {
  std::string challenge;
  std::array<char, 8> expect{};
  std::string entered;
  RateLimit rate;
  bool showing = false;
  std::uint8_t status = 0;  // 0 none, 1 no match, 2 accepted

  // From TAVRIN_LOCK_CHALLENGE and TAVRIN_LOCK_UNLOCK_EXPECT of the process
  // environment. The expected code is wiped from the environment as soon as
  // it has been read, so that no program the panel starts can see it.
  static std::optional<UnlockState> from_env();
  // The same rules over given values.
  static std::optional<UnlockState> from_values(const std::optional<std::string>& challenge,
                                                const std::optional<std::string>& expect);
};

// An unsigned 32-bit decimal with blanks around it and one optional '+'.
std::optional<std::uint32_t> parse_uid(std::string_view text);
std::optional<std::uint32_t> managed_uid_from_env(const EnvLookup& env);

// Set and exactly "1".
bool env_on(const EnvLookup& env, const char* name);

// The live panel's ask permission: TAVRIN_LOCK_CAN_ASK on and TAVRIN_LOCK_USER set.
bool ask_permission(const EnvLookup& env);

}  // namespace tavrin::lock
