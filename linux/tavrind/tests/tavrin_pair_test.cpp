// tavrin-pair over a scratch root and scripted dialogs.

#include <gtest/gtest.h>

#include "helper_runner_fake.hpp"
#include "sys_temp_dir.hpp"
#include "tavrind/helpers/tavrin_pair.hpp"

namespace tavrind::helpers::tavrin_pair {
namespace {

using tavrin::sys::testing::mode_of;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;
using testing::HandlerRunner;

const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kGuardian = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kSubject = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kLink = "bunker://" + kGuardian + "?relay=wss%3A%2F%2Frelay.example&kind=tavrin";
// One child's limits file; the same body written under a second name is what makes "two children".
// A successful pairing adds a "subject" key to the chosen child's copy.
const std::string kLimits =
    R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})";
// The only command a successful headless run issues; every headless failure issues none.
const std::vector<std::string> kRestart{"systemctl", "try-restart", "tavrind.service"};

// A fresh scratch root per use: the constructor leaves a pairable machine (a device key and
// exactly one child, "kid"), and each case removes or adds files to reach its failure.
struct Scene {
  TempDir tmp;
  Paths paths = Paths::under(tmp.path());
  std::ostringstream err;
  Scene() {
    // Points at the real device so a child ID can be minted when --subject is absent; the "no
    // entropy" case repoints it at a file that does not exist.
    paths.urandom = "/dev/urandom";
    spit(paths.device_pub, kDevice + "\n");
    spit(paths.limits_dir / "kid.json", kLimits);
  }
  // Dialogs run as uid 1001, and the environment lookup answers nothing for every name; the fixed
  // time 1700000000 reappears as paired_at, and every message lands in err.
  int run(const HandlerRunner& r, std::vector<std::string> args) {
    const tavrind::helpers::helper_io::Dialogs dialogs(r, tavrind::helpers::helper_io::DialogUser{1001, 1001, "/a"},
                                              [](std::string_view) { return std::nullopt; });
    return main({paths, r, dialogs, 1700000000, err}, args);
  }
};

// Status 2 marks a bad argument or link, and 1 marks a machine not ready to pair; with --link,
// neither a dialog nor a restart is ever attempted on failure.
TEST(TavrinPairTest, HeadlessFailuresTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(Scene&)> setup;
    int status;
    std::string line;
  };
  // "no device key, short subject" has a short subject too, yet it gets the device message with
  // status 1, so the device key is checked before the subject. "no entropy" only arises because no
  // --subject is given.
  const std::vector<Case> cases{
      {"link last", {"--link"}, {}, 2, "usage: tavrin-pair --link <bunker://…> [--subject <hex>]\n"},
      {"no device key, short subject", {"--link", kLink, "--subject", kSubject.substr(1)},
       [](Scene& s) { fs::remove(s.paths.device_pub); }, 1,
       "tavrin-pair: this computer has no device key yet; tavrind writes it the first time it starts: start tavrind "
           "as root, then try again.\n"},
      {"short subject", {"--link", kLink, "--subject", kSubject.substr(1)}, {}, 2,
       "tavrin-pair: the child ID must be 64 hex characters.\n"},
      {"no entropy", {"--link", kLink}, [](Scene& s) { s.paths.urandom = s.tmp / "none"; }, 1,
       "tavrin-pair: no entropy available to create a child ID.\n"},
      {"not a link", {"--link", "http://x"}, {}, 2,
       "tavrin-pair: That's not a pairing link. In MyTavrin, copy the link that starts with \"bunker://\".\n"},
      {"kind nostr", {"--link", "bunker://" + kGuardian + "?relay=wss://r.example&kind=nostr"}, {}, 2,
       "tavrin-pair: That isn't a Tavrin pairing link. In MyTavrin choose \"Pair Tavrin\", not a regular app.\n"},
      {"no relay", {"--link", "bunker://" + kGuardian + "?kind=tavrin"}, {}, 2,
       "tavrin-pair: That pairing link is missing a secure relay (wss://). Copy the whole link from MyTavrin.\n"},
      {"bad key", {"--link", "bunker://zz?relay=wss://r.example&kind=tavrin"}, {}, 2,
       "tavrin-pair: That pairing link looks corrupted. Copy it again from MyTavrin.\n"},
      {"no child", {"--link", kLink}, [](Scene& s) { fs::remove(s.paths.limits_dir / "kid.json"); }, 1,
       "tavrin-pair: no child has limits on this computer yet; give your child's account limits first, as root: "
           "tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 (or The rules in Tavrin's console).\n"},
      {"two children", {"--link", kLink}, [](Scene& s) { spit(s.paths.limits_dir / "kid2.json", kLimits); }, 1,
       "tavrin-pair: more than one child on this computer — run tavrin-pair without --link to choose which "
       "one.\n"},
  };
  // Each case builds its own Scene, so one case's setup cannot leak into the next.
  for (const auto& c : cases) {
    Scene s;
    // Cases that need only the default scene leave setup empty, and the empty std::function tests
    // false.
    if (c.setup) c.setup(s);
    HandlerRunner r;
    EXPECT_EQ(s.run(r, c.args), c.status) << c.name;
    EXPECT_EQ(s.err.str(), c.line) << c.name;
    EXPECT_FALSE(fs::exists(s.paths.pairing)) << c.name;
    // The runner saw no call at all: no dialog, no restart.
    EXPECT_TRUE(r.calls.empty()) << c.name;
  }
}

// The old pairing file is replaced. Blanks and a newline around the link and the subject are
// trimmed, and the uppercase subject is stored lowercase.
TEST(TavrinPairTest, HeadlessSuccessWritesSubjectPairingAndRestartsSilently) {
  Scene s;
  spit(s.paths.pairing, "old");
  HandlerRunner r;
  std::string upper = kSubject;
  // kSubject is all 'a', so this yields its uppercase form.
  for (auto& ch : upper) ch = 'A';
  ASSERT_EQ(s.run(r, {"--link", "  " + kLink + "\n", "--subject", " " + upper + " "}), 0) << s.err.str();
  EXPECT_EQ(s.err.str(), "");
  EXPECT_EQ(r.argvs(), std::vector<std::vector<std::string>>{kRestart});
  // The subject lands in kid.json in lowercase, exactly as kSubject.
  EXPECT_NE(slurp(s.paths.limits_dir / "kid.json").find("\"subject\": \"" + kSubject + "\""), std::string::npos);
  const auto pairing = slurp(s.paths.pairing);
  // The exact bytes: two-space indentation, keys in this order, audit_transparency false,
  // paired_at from the fixed clock, and no trailing newline.
  EXPECT_EQ(pairing, "{\n  \"guardian_pubkey\": \"" + kGuardian + "\",\n  \"relays\": [\n    \"wss://relay.example\"\n  ],\n"
                     "  \"machine\": \"" + kDevice + "\",\n  \"subject_pubkey\": \"" + kSubject + "\",\n"
                     "  \"audit_transparency\": false,\n  \"paired_at\": 1700000000\n}");
  EXPECT_EQ(mode_of(s.paths.pairing), 0644u);
}

// write_pairing creates every missing parent, and each directory it made must come out 0755 while
// the file is 0644.
TEST(TavrinPairTest, PairingDirectoryMadeOnTheWayIsNotWorldWritable) {
  TempDir tmp;
  const auto dir = tmp.path() / "var/lib/tavrin";
  ASSERT_TRUE(write_pairing(dir / "pairing.json", "{}"));
  EXPECT_EQ(mode_of(tmp.path() / "var"), 0755u);
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "pairing.json"), 0644u);
}

TEST(TavrinPairTest, HeadlessNeverReplacesADamagedLimitsFile) {
  Scene s;
  spit(s.paths.limits_dir / "kid.json", "{not json");
  HandlerRunner r;
  // A damaged file names no child, so it is never the one that gets linked.
  EXPECT_EQ(s.run(r, {"--link", kLink}), 1);
  // The damaged file is left byte for byte as it was, and no pairing is written.
  EXPECT_EQ(slurp(s.paths.limits_dir / "kid.json"), "{not json");
  EXPECT_FALSE(fs::exists(s.paths.pairing));
}

TEST(TavrinPairTest, DialogFlows) {
  {  // existing pairing, "No": nothing changes
    Scene s;
    spit(s.paths.pairing, "old");
    // Every dialog exits 1, so the first one is declined; exactly one dialog ran, the pairing
    // stays "old" and the status is 0.
    HandlerRunner r([](const auto&) { return HandlerRunner::exited(1); });
    EXPECT_EQ(s.run(r, {}), 0);
    EXPECT_EQ(slurp(s.paths.pairing), "old");
    EXPECT_EQ(r.calls.size(), 1u);
  }
  {  // empty link: kind 0's message, status 2
    Scene s;
    // Every dialog exits 0 with a blank line, so the pasted link is empty; the error dialog
    // carries the same text as the headless "not a link" message.
    HandlerRunner r([](const auto&) { return HandlerRunner::exited(0, "\n"); });
    EXPECT_EQ(s.run(r, {}), 2);
    EXPECT_EQ(r.argvs().back(),
              (std::vector<std::string>{"zenity", "--error", "--title=Tavrin — Pair Guardian",
                                        "--text=That's not a pairing link. In MyTavrin, copy the link that starts "
                                        "with \"bunker://\"."}));
  }
  {  // two children: the list picks one; blank child ID is minted
    Scene s;
    spit(s.paths.limits_dir / "zed.json", kLimits);
    // The script pastes kLink at the prompt whose third argument starts with "--text=Paste", picks
    // "zed" from the list, and answers any other dialog with exit 0 and no output.
    HandlerRunner r([](const tavrin::sys::process::Command& c) {
      const auto& a = c.args.at(0);
      if (a == "--entry" && c.args.at(2).starts_with("--text=Paste")) return HandlerRunner::exited(0, kLink + "\n");
      if (a == "--list") return HandlerRunner::exited(0, "zed\n");
      return HandlerRunner::exited(0);
    });
    EXPECT_EQ(s.run(r, {}), 0);
    const auto calls = r.argvs();
    // Five calls in all; only the last three are checked here: the list, then the restart, then an
    // info dialog.
    ASSERT_EQ(calls.size(), 5u);
    // The list offers every child with limits, kid before zed.
    EXPECT_EQ(calls[2], (std::vector<std::string>{"zenity", "--list", "--title=Tavrin — Pair Guardian",
                                                  "--text=Which child is this guardian for?", "--column=Child",
                                                  "kid", "zed"}));
    EXPECT_EQ(calls[3], kRestart);
    EXPECT_EQ(calls[4].at(1), "--info");
    // Only the chosen child gains a subject; kid.json keeps its original bytes.
    EXPECT_NE(slurp(s.paths.limits_dir / "zed.json").find("\"subject\""), std::string::npos);
    EXPECT_EQ(slurp(s.paths.limits_dir / "kid.json"), kLimits);
    EXPECT_TRUE(fs::exists(s.paths.pairing));
  }
}

}  // namespace
}  // namespace tavrind::helpers::tavrin_pair
