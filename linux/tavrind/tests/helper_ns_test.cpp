// The namespace harness itself: the host stays as it was, runs carry their
// /run and cgroup files over, and the fakes log and answer as documented.

#include "helper_ns.hpp"
#include "test_uids.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tavrind::testing::HelperNamespace;
using tavrind::testing::NsCommand;
namespace fs = std::filesystem;

TEST(HelperNamespace, WritesStayInsideAndCarryOverBetweenRuns) {
  TAVRIN_REQUIRE_NAMESPACE();
  HelperNamespace ns;
  ns.put("/etc/tavrin-ns-gone", "x");
  ns.add_slice(1000);
  const std::string marker = "/etc/tavrin-ns-" + ns.dir().filename().string();
  auto r = ns.run(NsCommand({"sh", "-c",
                             "echo hi > " + marker + " && rm /etc/tavrin-ns-gone /etc/debian_version && mkdir /run/tavrin && "
                             "echo 1 > /run/tavrin/f && echo 2 > /var/lib/tavrin-ns && "
                             "cat /sys/fs/cgroup/user.slice/user-1000.slice/cgroup.freeze && "
                             "stat -c %t:%T /dev/tty0 /dev/console && umask"})
                      .with_umask(0));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\n1:3\n1:3\n0000\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ns.read(marker), "hi\n");
  EXPECT_EQ(ns.read("/var/lib/tavrin-ns"), "2\n");
  EXPECT_EQ(ns.read("/etc/tavrin-ns-gone"), std::nullopt);
  // A file of the host's /etc removed inside: a whiteout above it, the
  // host's copy still there.
  EXPECT_EQ(ns.snapshot().at("/etc/debian_version"), "deleted");
  EXPECT_EQ(ns.read("/etc/debian_version"), std::nullopt);
  EXPECT_TRUE(fs::exists("/etc/debian_version"));
  EXPECT_EQ(ns.mode("/run/tavrin/f"), 0666u);

  // The next run sees what this one left in /run; the snapshot stays put
  // over a run that only reads.
  const auto before = ns.snapshot();
  r = ns.run(NsCommand({"cat", "/run/tavrin/f"}));
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(ns.snapshot(), before);
}

TEST(HelperNamespace, FakesLogAnswerAndKeepStdin) {
  TAVRIN_REQUIRE_NAMESPACE();
  const uid_t uid = tavrind::testing::lease_uid();
  HelperNamespace ns({"zenity", "pkill", "qrencode"});
  ns.answer("zenity", 0, "Pause — now\n");
  ns.answer("zenity", 5);
  ns.fake_script("qrencode", "echo \"qr $#\"; exit 3");
  ns.log_env("zenity", {"DISPLAY", "UNSET_ONE"});
  auto r = ns.run(NsCommand({"sh", "-c",
                             "zenity --list 'a b'; echo \"s=$?\"; echo text | zenity --text-info; echo \"s=$?\"; "
                             "zenity; echo \"s=$?\"; pkill -x tavrin-lock; qrencode a b; echo \"s=$?\"; id -u; "
                             "echo mine > /run/own/f"})
                      .with_env({"DISPLAY=:7"})
                      .with_setup("mkdir /run/own && chown " + std::to_string(uid) + " /run/own")
                      .as_uid(uid));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Pause — now\ns=0\ns=5\ns=0\nqr 2\ns=3\n" + std::to_string(uid) + "\n");
  using Calls = std::vector<std::vector<std::string>>;
  EXPECT_EQ(ns.calls("zenity"), (Calls{{"zenity", "--list", "a b"}, {"zenity", "--text-info"}, {"zenity"}}));
  EXPECT_EQ(ns.calls("pkill"), (Calls{{"pkill", "-x", "tavrin-lock"}}));
  EXPECT_EQ(ns.env_calls("zenity"), (Calls{{"DISPLAY=:7"}, {"DISPLAY=:7"}, {"DISPLAY=:7"}}));
  EXPECT_EQ(ns.stdin_of("zenity", 1), "text\n");
  EXPECT_EQ(ns.read("/run/own/f"), "mine\n");
  EXPECT_EQ(ns.stdin_of("zenity", 0), std::nullopt);
  EXPECT_EQ(ns.order(), (std::vector<std::string>{"zenity", "zenity", "zenity", "pkill", "qrencode"}));
}

}  // namespace
