// tavrin-settings' form with the real zenity under Xvfb, filled in by
// xdotool: what the administrator types is what the limits file holds.
// With TAVRIN_SETTINGS_FORM_SHOT=<png> the filled form is also saved as a
// picture (the README's docs/settings-form.png).

#include <gtest/gtest.h>

#include <cstdlib>

#include "helper_ns.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/spine/local_limits.hpp"

namespace {

using tavrind::testing::HelperNamespace;
using tavrind::testing::NsCommand;
using tavrind::testing::on_path;
using tavrind::testing::XvfbServer;

// Waits for a window whose name matches, types into the form, presses OK,
// then confirms the "Saved" message, found by its title; the program's
// status is the script's.
constexpr std::string_view kDriver = R"(
win() {
  i=0
  while [ $i -lt 300 ]; do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1; i=$((i + 1))
  done
  return 1
}
"$SETTINGS" &
pid=$!
w=$(win '^Tavrin') || { echo "no form window" >&2; kill $pid; exit 90; }
sleep 0.5
xdotool mousemove --window "$w" 40 40
sleep 0.2
xdotool type --delay 15 06:30; xdotool key Tab
xdotool type --delay 15 21:15; xdotool key Tab
xdotool type --delay 15 95; xdotool key Tab
xdotool type --delay 15 10:00; xdotool key Tab
xdotool type --delay 15 22:30
sleep 0.3
if [ -n "$SHOT" ]; then import -window root "$SHOT" || echo "no picture" >&2; fi
# Past the last entry: Cancel, then OK.
xdotool key Tab Tab Return
w=$(win '^Tavrin — Screen Time$') || { echo "no saved message" >&2; kill $pid; exit 91; }
sleep 0.3
xdotool mousemove --window "$w" 20 20
sleep 0.2
xdotool key Return
wait $pid
)";

TEST(SettingsFormXvfb, RealFormFilledInSavesTheLimits) {
  TAVRIN_REQUIRE_NAMESPACE();
  for (auto program : {"Xvfb", "xdotool", "zenity", "import"})
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  HelperNamespace ns(std::vector<std::string>{});
  XvfbServer x(ns.dir(), "600x400x24");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  ns.put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nada:x:1003:1003::/tmp:/bin/sh\n");
  ns.put("/etc/group", "root:x:0:\ntavrin-managed:x:900:ada\n");
  ns.put("/etc/tavrin/limits.d/ada.json",
         R"({"subject":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",)"
         R"("limits":{"tz":"Europe/Oslo","wake":"08:00","bedtime":"19:00","dailyMinutes":60}})");
  tavrin::sys::testing::spit(ns.dir() / "drive.sh", std::string(kDriver));

  std::vector<std::string> env = x.env();
  env.push_back(std::string("SETTINGS=") + TAVRIN_SETTINGS_EXE);
  // Started through pkexec by ada, whose dialogs run as ada.
  env.push_back("PKEXEC_UID=1003");
  if (const char* shot = std::getenv("TAVRIN_SETTINGS_FORM_SHOT")) env.push_back(std::string("SHOT=") + shot);
  auto r = ns.run(NsCommand({"sh", (ns.dir() / "drive.sh").string()})
                      .with_env(env)
                      .with_deadline(std::chrono::seconds(60)));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  auto body = ns.read("/etc/tavrin/limits.d/ada.json");
  ASSERT_TRUE(body);
  auto config = tavrin::spine::local_limits::parse_child_config(*body);
  ASSERT_TRUE(config) << *body;
  EXPECT_EQ(config->subject, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  ASSERT_TRUE(config->limits);
  EXPECT_EQ(config->limits->tz, "Europe/Oslo");
  EXPECT_EQ(config->limits->wake, "06:30");
  EXPECT_EQ(config->limits->bedtime, "21:15");
  EXPECT_EQ(config->limits->daily_minutes, 95u);
  ASSERT_TRUE(config->limits->weekend);
  EXPECT_EQ(config->limits->weekend->wake, "10:00");
  EXPECT_EQ(config->limits->weekend->bedtime, "22:30");
}

}  // namespace
