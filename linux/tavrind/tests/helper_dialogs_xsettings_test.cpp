// A display owner's own code against the root helpers' dialogs: on a real
// Xvfb, with the real zenity, a settings owner publishes Gtk/Modules naming
// a probe module that records the ids of whatever loads it. GTK run as root
// on that display loads it as root; a helper's dialogs may load it only as
// the account at the display.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "helper_ns.hpp"
#include "root_helpers.hpp"
#include "sys_temp_dir.hpp"
#include "tavrind/helpers/helper_io.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
using tavrind::testing::HelperNamespace;
using tavrind::testing::NsCommand;
using tavrind::testing::on_path;
using tavrind::testing::XvfbServer;
using tavrin::sys::testing::slurp;

// Every record the probe left so far, one "<uid> <euid> <command>" line each.
std::vector<std::string> records(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("loaded.")) out.push_back(slurp(e.path()));
  return out;
}

void clear_records(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("loaded.")) fs::remove(e.path());
}

TEST(HelperDialogsXsettings, AModuleTheDisplaysOwnerNamesNeverRunsAsRoot) {
  TAVRIN_REQUIRE_NAMESPACE();
  for (auto program : {"Xvfb", "zenity"})
    if (!on_path(program)) GTEST_SKIP() << program << " is not installed";
  HelperNamespace ns({"systemctl", "pkill"});
  XvfbServer x(ns.dir(), "800x600x24");
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";

  // The module where every account can load it and leave its record.
  const auto probe = ns.dir() / "probe";
  fs::create_directories(probe);
  ::chmod(probe.c_str(), 0777);
  fs::copy_file(TAVRIN_GTK_MODULE_PROBE, probe / "probe.so");
  ::chmod((probe / "probe.so").c_str(), 0755);

  const auto ready = ns.dir() / "owner.ready";
  process::Command owner;
  owner.program = TAVRIN_XSETTINGS_OWNER;
  owner.args = {(probe / "probe.so").string(), ready.string()};
  owner.env = x.env();
  owner.out = process::Stdio::Null;
  owner.err = process::Stdio::Inherit;
  auto owner_child = process::RealProcessRunner().spawn(owner);
  ASSERT_TRUE(owner_child) << owner_child.error().to_string();
  struct Stop {
    process::Child& c;
    ~Stop() { c.kill(); }
  } stop_owner{**owner_child};
  for (int i = 0; i < 1000 && slurp(ready) != "ready\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(slurp(ready), "ready\n") << "the settings owner did not come up";

  // What that does to a dialog run as root: the module runs as root.
  {
    process::Command root_dialog;
    root_dialog.program = "zenity";
    root_dialog.args = {"--info", "--text=as root"};
    root_dialog.env = x.env();
    root_dialog.env->push_back("PATH=/usr/bin:/bin");
    root_dialog.deadline = std::chrono::seconds(60);
    auto r = process::RealProcessRunner().run(root_dialog);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(records(probe), std::vector<std::string>{"0 0 zenity\n"}) << "the probe must load into GTK as root";
    clear_records(probe);
  }

  ns.put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nada:x:1000:1000::/tmp:/bin/sh\n");
  ns.put("/etc/group", "");
  ns.put("/etc/tavrin/limits.d/ada.json",
         R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  ns.put("/var/lib/tavrin/device.pub", std::string(64, 'a') + "\n");
  // Ada's own copy of the display's cookie, for the runs by hand.
  ns.put("/run/ada.xauth", slurp(x.authority()), 0600);
  ASSERT_EQ(::chown(ns.host("/run/ada.xauth").c_str(), 1000, 1000), 0);

  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool shown;  // as ada, else not at all
  };
  const std::vector<Case> cases{
      {"through pkexec", {"PKEXEC_UID=1000"}, true},
      {"by hand at ada's display", {"XAUTHORITY=/run/ada.xauth"}, true},
      {"by hand with root's cookie", {}, false},
  };
  for (const auto& h : tavrind::testing::kRootHelpers) {
    for (const auto& c : cases) {
      const std::string what = std::string(h.name) + ", " + c.name;
      auto env = x.env();
      env.insert(env.end(), c.env.begin(), c.env.end());
      const auto r = ns.run(NsCommand({h.exe}).with_env(env).with_deadline(std::chrono::seconds(120)));
      ASSERT_FALSE(r.timed_out) << what;
      const auto seen = records(probe);
      clear_records(probe);
      if (!c.shown) {
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, tavrind::helpers::helper_io::no_dialog_line(h.name)) << what;
        EXPECT_TRUE(seen.empty()) << what;
        continue;
      }
      EXPECT_NE(r.err, tavrind::helpers::helper_io::no_dialog_line(h.name)) << what;
      EXPECT_FALSE(seen.empty()) << what << ": no dialog loaded the module";
      for (const auto& line : seen) EXPECT_EQ(line, "1000 1000 zenity\n") << what;
    }
  }
}

}  // namespace
