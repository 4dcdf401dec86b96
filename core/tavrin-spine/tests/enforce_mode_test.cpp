/*
 * Tests how the enforcement mode is read from a label or from the TAVRIN_ENFORCE environment
 * variable, and observe_lines, which turns child decisions into report lines describing what
 * enforcement would have done. Any label that is not recognised falls back to the strictest mode,
 * Enforce.
 */
#include "tavrin/spine/enforce_mode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tavrin::spine {
namespace {

namespace act = schedule::action;
using schedule::LockReason;

TEST(EnforceMode, Labels) {
  struct Case {
    const char* label;
    EnforceMode want;
  };
  // Labels are trimmed and compared without case; "Freeze-Only" and "freeze" give FreezeOnly but
  // "freeze_only" does not, and empty, unknown or extra-word text gives Enforce.
  const Case cases[] = {
      {"observe", EnforceMode::Observe},     {"OBSERVE", EnforceMode::Observe},
      {" \tObserve\n", EnforceMode::Observe}, {"freeze", EnforceMode::FreezeOnly},
      {"  Freeze-Only  ", EnforceMode::FreezeOnly}, {"freeze_only", EnforceMode::Enforce},
      {"off", EnforceMode::Enforce},         {"", EnforceMode::Enforce},
      {"enforce", EnforceMode::Enforce},     {"observe now", EnforceMode::Enforce},
  };
  for (const auto& c : cases) EXPECT_EQ(enforce_mode::from_label(c.label), c.want) << c.label;
  // Unicode spaces, a no-break space and an ideographic space here, are trimmed as well as ASCII
  // whitespace.
  EXPECT_EQ(enforce_mode::from_label("\u00a0observe\u3000"), EnforceMode::Observe);
  EXPECT_EQ(enforce_mode_word(EnforceMode::FreezeOnly), "FreezeOnly");
}

TEST(EnforceMode, FromEnvironment) {
  // The variable is saved here and restored at the end, so other tests in the same process see it
  // unchanged.
  const char* old = std::getenv("TAVRIN_ENFORCE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("TAVRIN_ENFORCE");
  EXPECT_EQ(enforce_mode::from_env(), EnforceMode::Enforce);
  setenv("TAVRIN_ENFORCE", " Freeze-Only ", 1);
  EXPECT_EQ(enforce_mode::from_env(), EnforceMode::FreezeOnly);
  setenv("TAVRIN_ENFORCE", "OBSERVE", 1);
  EXPECT_EQ(enforce_mode::from_env(), EnforceMode::Observe);
  // A trailing byte that is not valid UTF-8 makes the value unrecognised, so it falls back to
  // Enforce.
  setenv("TAVRIN_ENFORCE", "observe\xff", 1);
  EXPECT_EQ(enforce_mode::from_env(), EnforceMode::Enforce);
  if (saved)
    setenv("TAVRIN_ENFORCE", saved->c_str(), 1);
  else
    unsetenv("TAVRIN_ENFORCE");
}

ChildDecision decision(std::uint32_t uid, bool active, bool locked, PolicySource source,
                       std::vector<schedule::EnforcerAction> actions) {
  // Every decision gets a Remaining action appended, so the expected lines also show that
  // Remaining is never reported.
  actions.push_back(act::Remaining{});
  return ChildDecision{uid, std::move(actions), active, locked, source, std::nullopt};
}

TEST(ObserveLines, OnlyFreezesAndLocksAreReported) {
  const std::string passwd = "ann:x:1001:1001::/home/ann:/bin/sh\n";
  const auto G = PolicySource::Guardian;
  const std::vector<ChildDecision> ds{
      decision(1001, true, true, PolicySource::DeviceOnly,
               {act::Lock{LockReason::Budget}, act::Freeze{}, act::Notify{false}}),
      decision(1002, false, true, G, {act::Lock{LockReason::Schedule}, act::Freeze{}, act::Notify{false}}),
      decision(1003, true, true, PolicySource::Unconstrained,
               {act::Lock{LockReason::StandDown}, act::Lock{LockReason::Budget}}),
      decision(1004, true, true, G, {act::Lock{LockReason::Malformed}, act::Freeze{}}),
      decision(1005, true, true, G, {act::Lock{LockReason::Schedule}, act::Freeze{}}),
      decision(1006, true, false, G, {act::Warn{schedule::WarnLevel::TenMinutes}}),
      decision(1007, true, true, G, {}),
      decision(1008, true, false, G, {act::Unlock{}, act::Thaw{}, act::Notify{true}}),
  };
  // Only freezes and locks make a line; warnings, unlocks, thaws and empty action lists give none
  // (1006 to 1008). Uid 1002, marked not active, is reported with the freeze alone. 1003 with two
  // locks shows only the first lock's reason. The name comes from the passwd text, and uids
  // missing from it show "?".
  EXPECT_EQ(enforce_mode::observe_lines(ds, passwd),
            (std::vector<std::string>{
                "observe: WOULD enforce uid 1001 (ann) — freeze + lock: Time's up for today [source=device-only]",
                "observe: WOULD enforce uid 1002 (?) — freeze [source=guardian]",
                "observe: WOULD enforce uid 1003 (?) — lock: That's it for today [source=unconstrained]",
                "observe: WOULD enforce uid 1004 (?) — freeze + lock: Locked [source=guardian]",
                "observe: WOULD enforce uid 1005 (?) — freeze + lock: Outside allowed hours [source=guardian]",
            }));
  // The dash is an em dash, U+2014.
  EXPECT_NE(enforce_mode::observe_lines(ds, passwd)[0].find("\xE2\x80\x94"), std::string::npos);
}

}  // namespace
}  // namespace tavrin::spine
