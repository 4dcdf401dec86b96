// tavrin-pair-invite, tavrin-pair, tavrin-device-code and tavrin-learn as
// programs, inside the private mount namespace of helper_ns.hpp: their
// exact output, exit statuses, files and modes, and the commands they start.
// tavrin-learn's browser is a stub that records how it was started; /usr is
// an overlay of each test's own (its upper layer lives in the scratch
// directory), so a fake Debian wrapper, a fake browser binary and a missing
// qrencode or xdg-open never touch the host.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "fake_bin.hpp"
#include "helper_ns.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/policy/site_app.hpp"

namespace tavrind::testing {
namespace {

namespace process = tavrin::sys::process;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;
using Calls = std::vector<std::vector<std::string>>;

// The device code as 64 lower-case hex digits; every program is expected to print and store it in
// this form, whatever case the key file uses.
const std::string kCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same code in upper case; scenes write it to device.pub to show that the link, the pairing
// file and the dialog still carry the lower-case kCode.
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
// kCode split into eight groups of eight digits, the form the device-code page and dialog show for
// reading aloud or typing.
const std::string kGrouped = "01234567 89abcdef 01234567 89abcdef 01234567 89abcdef 01234567 89abcdef";
const std::string kGuardian = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kLink = "bunker://" + kGuardian + "?relay=wss%3A%2F%2Frelay.example&kind=tavrin";
// A minimal valid limits file; each such file under /etc/tavrin/limits.d makes its base name a
// child, so kid.json gives the child "kid".
const std::string kLimits = R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})";
const std::vector<std::string> kNoFakes;
// The single systemctl call expected after each successful pairing, in either the headless or the
// dialog flow.
const std::vector<std::string> kRestart{"systemctl", "try-restart", "tavrind.service"};

// NUL-terminated words, as the browser stub writes them.
std::vector<std::string> words(const std::string& nul_terminated) {
  // Ending the text with '\x1e' lets split_fake_log read the whole of it as one record of
  // NUL-terminated words; when it yields no record, an empty list is returned.
  auto calls = split_fake_log(nul_terminated + '\x1e');
  return calls.empty() ? std::vector<std::string>{} : calls.front();
}

// An overlay over /usr for one namespace: files written below upper() show
// at the same place under /usr; `remove` hides host programs.
struct UsrOverlay {
  // The namespace whose scratch directory holds the overlay's upper and work directories; it must
  // outlive this object, which keeps only a reference.
  const HelperNamespace& ns;
  // Both directories must exist before the mount written by setup() runs; the work directory sits
  // beside the upper one in the same scratch directory, since overlayfs needs the two on one
  // filesystem.
  explicit UsrOverlay(const HelperNamespace& n) : ns(n) {
    fs::create_directories(upper());
    fs::create_directories(ns.dir() / "usr.wk");
  }
  fs::path upper() const { return ns.dir() / "usr.up"; }
  // The mode defaults to 0755, so a script written here can be run as a program once the overlay
  // is mounted over /usr.
  void put(const std::string& inside_usr, const std::string& body, mode_t mode = 0755) const {
    // An absolute /usr path is mapped into the upper layer: "/usr/bin/chromium" becomes upper() /
    // "bin/chromium".
    const fs::path p = upper() / fs::path(inside_usr).lexically_relative("/usr");
    spit(p, body);
    ::chmod(p.c_str(), mode);
  }
  // Copies a host file, such as the browser stub, into the layer, replacing any earlier copy, and
  // makes it executable with 0755.
  void copy(const fs::path& from, const std::string& inside_usr) const {
    const fs::path p = upper() / fs::path(inside_usr).lexically_relative("/usr");
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    ::chmod(p.c_str(), 0755);
  }
  // Shell text for NsCommand::setup.
  std::string setup(const std::vector<std::string>& remove = {}) const {
    // The mount runs inside the namespace before the program under test, so the host's /usr is the
    // read-only lower layer and every write or removal lands in upper().
    std::string s = "mount -t overlay overlay -o lowerdir=/usr,upperdir=" + upper().string() +
                    ",workdir=" + (ns.dir() / "usr.wk").string() + " /usr\n";
    // Inside the mounted overlay each rm becomes a whiteout in the upper layer: the host program
    // is hidden from this run without being deleted; -f keeps a path that is already absent from
    // failing the setup.
    for (const auto& r : remove) s += "rm -f " + r + "\n";
    return s;
  }
};

// The namespace's writable trees, without the mount table that mount(8)
// keeps in /run: what a run of the program under test changed.
std::map<std::string, std::string> files(const HelperNamespace& ns) {
  // Every path in the snapshot is kept except /run/mount and what lies below it; without this, a
  // scene that mounts the overlay would show a change on every before/after comparison.
  auto all = ns.snapshot();
  std::erase_if(all, [](const auto& e) { return e.first == "/run/mount" || e.first.starts_with("/run/mount/"); });
  return all;
}

// One run in the namespace; the only place that builds an NsCommand.
NsOutcome run_in(const HelperNamespace& ns, std::vector<std::string> argv, std::vector<std::string> env = {},
                 std::string setup = {}, std::optional<std::uint32_t> uid = std::nullopt, mode_t umask = 022) {
  // The environment, setup text and umask are always set, the umask defaulting to 022; a user id
  // is set only when the caller gives one.
  NsCommand cmd(std::move(argv));
  cmd.with_env(std::move(env)).with_setup(std::move(setup)).with_umask(umask);
  if (uid) cmd.as_uid(*uid);
  return ns.run(cmd);
}

// Waits (with a generous bound) for a fake that the program started without
// waiting for it.
Calls wait_for_calls(const HelperNamespace& ns, const std::string& fake, std::size_t n) {
  // Polls up to 100 times, 50 ms apart (about five seconds), then returns a last read even if it
  // is still short, so the caller's comparison reports what is missing.
  for (int i = 0; i < 100; ++i) {
    auto c = ns.calls(fake);
    if (c.size() >= n) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ns.calls(fake);
}

// ---------------------------------------------------------------- --help

// Each program answers --help or -h with its usage lines on standard output
// and status 0, and does nothing else: no dialog, no browser, no token, as
// root or not, without a display.
TEST(HelperPrograms, HelpPrintsTheUsageLinesAndDoesNothingElse) {
  // Namespace tests skip when private namespaces are unavailable; the four fakes cover every
  // program any helper could start, so a run past --help would be recorded.
  TAVRIN_REQUIRE_NAMESPACE();
  HelperNamespace ns({"zenity", "systemctl", "qrencode", "xdg-open"});
  // A device key and a child are put in place so that a program which ignored --help would have
  // what it needs to carry on; each help_fault call must then find nothing wrong.
  ns.put("/var/lib/tavrin/device.pub", kCode + "\n");
  ns.put("/etc/tavrin/limits.d/kid.json", kLimits);
  EXPECT_EQ(help_fault(ns, TAVRIN_PAIR_EXE, "usage: tavrin-pair --link ", 1002), std::nullopt);
  EXPECT_EQ(help_fault(ns, TAVRIN_PAIR_INVITE_EXE, "usage: tavrin-pair-invite ", 1002), std::nullopt);
  EXPECT_EQ(help_fault(ns, TAVRIN_DEVICE_CODE_EXE, "usage: tavrin-device-code ", 1002), std::nullopt);
  EXPECT_EQ(help_fault(ns, TAVRIN_LEARN_EXE, "usage: tavrin-learn <app-id>", 1002), std::nullopt);
}

// ---------------------------------------------------------------- tavrin-pair-invite

TEST(PairInviteProgram, PrintsOnlyTheLinkAndKeepsOnlyTheNewestTokenPrivate) {
  TAVRIN_REQUIRE_NAMESPACE();
  // No fakes: tavrin-pair-invite is expected to start no other program.
  HelperNamespace ns(kNoFakes);
  // The key is stored in upper case, yet the link regex below requires the lower-case kCode.
  ns.put("/var/lib/tavrin/device.pub", kUpper + "\n");
  // The whole standard output must match: the machine code, then a token of 32 lower-case hex
  // digits captured in group 1, then one newline.
  const std::regex link("tavrin://pair\\?m=" + kCode + "&t=([0-9a-f]{32})\n");
  std::vector<std::string> tokens;
  // The second run with an open umask: the token stays private all the same.
  for (const mode_t umask : {mode_t{022}, mode_t{0}}) {
    const auto before = std::chrono::system_clock::now();
    const auto r = run_in(ns, {TAVRIN_PAIR_INVITE_EXE}, {}, {}, std::nullopt, umask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, link)) << r.out;
    tokens.push_back(m[1].str());
    // The stored file must hold exactly the token and a minted_at in Unix seconds; a missing file
    // reads as empty text and fails the match.
    const auto stored = ns.read("/var/lib/tavrin/pair-token.json").value_or("");
    std::smatch s;
    ASSERT_TRUE(std::regex_match(stored, s, std::regex(R"re(\{"token":"([0-9a-f]{32})","minted_at":([0-9]+)\})re")))
        << stored;
    EXPECT_EQ(s[1].str(), tokens.back());
    const auto minted = std::stoll(s[2].str());
    // The start time is truncated to whole seconds, so a minted_at in the same second as the start
    // still passes.
    EXPECT_GE(minted, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_EQ(ns.mode("/var/lib/tavrin/pair-token.json"), 0600u);
  }
  // Each run mints a fresh token, and the second run's file replaces the first.
  EXPECT_NE(tokens[0], tokens[1]);
  // Only the final file remains: no temporary sibling is left behind.
  std::vector<std::string> names;
  // Lists the host side of the namespace's /var/lib/tavrin, so any file the program left there is
  // seen, hidden ones included.
  for (const auto& e : fs::directory_iterator(ns.host("/var/lib/tavrin"))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the key and the final token file may remain; a temporary file left over from the write
  // would show up in this list.
  EXPECT_EQ(names, (std::vector<std::string>{"device.pub", "pair-token.json"}));
}

TEST(PairInviteProgram, FailuresPrintOneLineNothingOnStdoutAndKeepTheOldToken) {
  TAVRIN_REQUIRE_NAMESPACE();
  // A recognisable earlier token that each failure below must leave byte for byte as it was.
  const std::string old = R"({"token":"00000000000000000000000000000000","minted_at":1})";
  {
    // No device.pub at all: the first failure is the missing key, reported with status 1.
    HelperNamespace ns(kNoFakes);
    ns.put("/var/lib/tavrin/pair-token.json", old, 0600);
    const auto r = run_in(ns, {TAVRIN_PAIR_INVITE_EXE});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin-pair-invite: this computer has no device key yet; tavrind writes it the first time it "
        "starts: start tavrind as root, then try again.\n");
    EXPECT_EQ(ns.read("/var/lib/tavrin/pair-token.json"), old);
  }
  {  // Not root: the key is readable, the token's directory is not writable.
    HelperNamespace ns(kNoFakes);
    ns.put("/var/lib/tavrin/device.pub", kCode + "\n");
    ns.put("/var/lib/tavrin/pair-token.json", old, 0600);
    // Uid 65534 runs the program unprivileged; the expected message shows minting fails while
    // creating the temporary file, before the old token is touched.
    const auto r = run_in(ns, {TAVRIN_PAIR_INVITE_EXE}, {}, {}, 65534);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavrin-pair-invite: could not mint a pairing token: create tmp: permission was refused\n");
    EXPECT_EQ(ns.read("/var/lib/tavrin/pair-token.json"), old);
  }
}

// ---------------------------------------------------------------- tavrin-pair

struct PairScene {
  // Both programs tavrin-pair may start are fakes, so dialogs and the service restart are recorded
  // rather than performed.
  HelperNamespace ns{{"zenity", "systemctl"}};
  PairScene() {
    ns.put("/var/lib/tavrin/device.pub", kCode + "\n");
    ns.put("/etc/tavrin/limits.d/kid.json", kLimits);
    // The administrator at the display, whom the dialogs run as.
    ns.put("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nadm:x:1001:1001::/tmp:/bin/sh\n");
    // An empty authority file handed to uid 1001; chown's result is deliberately ignored.
    ns.put("/run/adm.xauth", "");
    (void)::chown(ns.host("/run/adm.xauth").c_str(), 1001, 1001);
  }
  NsOutcome run(std::vector<std::string> args, mode_t umask = 022) const {
    args.insert(args.begin(), TAVRIN_PAIR_EXE);
    // Every run points XAUTHORITY at the adm-owned file and uses no uid override, with umask 022
    // unless a test asks for another.
    return run_in(ns, std::move(args), {"XAUTHORITY=/run/adm.xauth"}, {}, std::nullopt, umask);
  }
};

// The exact pairing file tavrin-pair must write: two-space indented JSON, the relay decoded from
// kLink, the device code as machine, audit_transparency false, and no trailing newline.
std::string pairing_text(const std::string& subject, std::int64_t at) {
  return "{\n  \"guardian_pubkey\": \"" + kGuardian + "\",\n  \"relays\": [\n    \"wss://relay.example\"\n  ],\n" +
         "  \"machine\": \"" + kCode + "\",\n  \"subject_pubkey\": \"" + subject + "\",\n" +
         "  \"audit_transparency\": false,\n  \"paired_at\": " + std::to_string(at) + "\n}";
}

// The subject the limits file now names, and the time the pairing file gives.
std::optional<std::string> linked_subject(const HelperNamespace& ns, const std::string& user) {
  // A missing limits file reads as empty text and so as no subject at all.
  const auto limits = ns.read("/etc/tavrin/limits.d/" + user + ".json").value_or("");
  std::smatch m;
  // Only the first "subject": "…" pair counts, with exactly one space after the colon, as the
  // program formats the file.
  if (!std::regex_search(limits, m, std::regex("\"subject\": \"([^\"]*)\""))) return std::nullopt;
  return m[1].str();
}

std::int64_t paired_at(const std::string& pairing) {
  std::smatch m;
  // Returns -1 when no paired_at is found, which makes the time bounds and the whole-text
  // comparisons fail.
  if (!std::regex_search(pairing, m, std::regex("\"paired_at\": ([0-9]+)"))) return -1;
  return std::stoll(m[1].str());
}

TEST(PairProgram, HeadlessFailuresPrintTheirLineAndChangeNothing) {
  TAVRIN_REQUIRE_NAMESPACE();
  // A well-formed child ID of 64 hex digits; substr(1) gives the 63-digit short one used by two
  // cases.
  const std::string subject(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(const HelperNamespace&)> setup;
    int status;
    std::string line;
  };
  // Status 2 marks bad arguments, IDs or links, status 1 a computer not ready to pair; the two
  // short-subject cases together show the device-key check happens before the subject is checked,
  // and a damaged limits file counts as no child.
  const std::vector<Case> cases{
      {"link last", {"--subject", subject, "--link"}, {}, 2,
       "usage: tavrin-pair --link <bunker://…> [--subject <hex>]\n"},
      {"no device key before the short subject", {"--link", kLink, "--subject", subject.substr(1)},
       [](const HelperNamespace& ns) { fs::remove(ns.host("/var/lib/tavrin/device.pub")); }, 1,
       "tavrin-pair: this computer has no device key yet; tavrind writes it the first time it starts: start tavrind "
           "as root, then try again.\n"},
      {"short subject", {"--link", kLink, "--subject", subject.substr(1)}, {}, 2,
       "tavrin-pair: the child ID must be 64 hex characters.\n"},
      {"not a link", {"--link", "https://example.org/"}, {}, 2,
       "tavrin-pair: That's not a pairing link. In MyTavrin, copy the link that starts with \"bunker://\".\n"},
      {"bad guardian key", {"--link", "bunker://" + kGuardian.substr(1) + "?relay=wss://r.example&kind=tavrin"}, {},
       2, "tavrin-pair: That pairing link looks corrupted. Copy it again from MyTavrin.\n"},
      {"plain relay", {"--link", "bunker://" + kGuardian + "?relay=ws://r.example&kind=tavrin"}, {}, 2,
       "tavrin-pair: That pairing link is missing a secure relay (wss://). Copy the whole link from MyTavrin.\n"},
      {"kind nostr", {"--link", "bunker://" + kGuardian + "?relay=wss://r.example&kind=nostr"}, {}, 2,
       "tavrin-pair: That isn't a Tavrin pairing link. In MyTavrin choose \"Pair Tavrin\", not a regular app.\n"},
      {"no child", {"--link", kLink},
       [](const HelperNamespace& ns) { fs::remove(ns.host("/etc/tavrin/limits.d/kid.json")); }, 1,
       "tavrin-pair: no child has limits on this computer yet; give your child's account limits first, as root: "
           "tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 (or The rules in Tavrin's console).\n"},
      {"only a damaged limits file", {"--link", kLink},
       [](const HelperNamespace& ns) { ns.put("/etc/tavrin/limits.d/kid.json", "{\"limits\":"); }, 1,
       "tavrin-pair: no child has limits on this computer yet; give your child's account limits first, as root: "
           "tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 (or The rules in Tavrin's console).\n"},
      {"two children", {"--link", kLink},
       [](const HelperNamespace& ns) { ns.put("/etc/tavrin/limits.d/zed.json", kLimits); }, 1,
       "tavrin-pair: more than one child on this computer — run tavrin-pair without --link to choose which "
       "one.\n"},
  };
  // A fresh scene per case, so no case's setup or output can leak into the next.
  for (const auto& c : cases) {
    PairScene s;
    if (c.setup) c.setup(s.ns);
    // The snapshot is taken after the case's setup, so only changes made by the program itself
    // would show.
    const auto before = files(s.ns);
    const auto r = s.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.line) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // An empty call order means neither zenity nor systemctl was started.
    EXPECT_TRUE(s.ns.order().empty()) << c.name;
    EXPECT_EQ(files(s.ns), before) << c.name;
  }
}

TEST(PairProgram, HeadlessSuccessLinksTheChildWritesThePairingAndRestartsOnceSilently) {
  TAVRIN_REQUIRE_NAMESPACE();
  // The expected subject is lower case; the run below gives it in upper case.
  const std::string subject(64, 'c');
  {  // A subject given in upper case, an existing private pairing replaced without asking;
     // the new file is world-readable whatever the umask.
    PairScene s;
    s.ns.put("/var/lib/tavrin/pairing.json", "{\"old\":true}", 0600);
    const auto t0 = std::time(nullptr);
    // Spaces around both values and an upper-case subject must be trimmed and lower-cased; umask
    // 077 would make a plain new file private, so the 0644 checked below must be set by the
    // program.
    const auto r = s.run({"--link", " " + kLink + " ", "--subject", " " + std::string(64, 'C') + " "}, 077);
    // t0 and t1 bracket the run, so paired_at must fall between them.
    const auto t1 = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(linked_subject(s.ns, "kid"), subject);
    const auto pairing = s.ns.read("/var/lib/tavrin/pairing.json").value_or("");
    const auto at = paired_at(pairing);
    EXPECT_GE(at, t0);
    EXPECT_LE(at, t1);
    // The whole file is compared, using the time read from the file itself.
    EXPECT_EQ(pairing, pairing_text(subject, at));
    EXPECT_EQ(s.ns.mode("/var/lib/tavrin/pairing.json"), 0644u);
    // The temporary sibling used for the write must be gone afterwards.
    EXPECT_FALSE(s.ns.read("/var/lib/tavrin/pairing.json.tmp"));
    EXPECT_EQ(s.ns.calls("systemctl"), Calls{kRestart});
    EXPECT_EQ(s.ns.order(), std::vector<std::string>{"systemctl"});
  }
  {  // No subject: a fresh one, the same in both files; a failing systemctl is not reported.
    PairScene s;
    // The fake systemctl exits with status 5; the program must still end with status 0 and print
    // nothing.
    s.ns.answer("systemctl", 5);
    const auto r = s.run({"--link", kLink});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto minted = linked_subject(s.ns, "kid").value_or("");
    // The minted subject is 64 lower-case hex digits.
    EXPECT_TRUE(std::regex_match(minted, std::regex("[0-9a-f]{64}"))) << minted;
    const auto pairing = s.ns.read("/var/lib/tavrin/pairing.json").value_or("");
    // The pairing file must name the same minted subject as the limits file.
    EXPECT_EQ(pairing, pairing_text(minted, paired_at(pairing)));
    EXPECT_EQ(s.ns.calls("systemctl"), Calls{kRestart});
  }
}

TEST(PairProgram, DialogFlowsByScriptedZenity) {
  TAVRIN_REQUIRE_NAMESPACE();
  // Every tavrin-pair dialog carries this title.
  const std::string title = "--title=Tavrin — Pair Guardian";
  const std::vector<std::string> link_entry{
      "zenity", "--entry", title, "--text=Paste the pairing link from MyTavrin on your phone\n(it starts with bunker://):"};
  const std::vector<std::string> subject_entry{
      "zenity", "--entry", title,
      "--text=If MyTavrin gave you a child ID, paste it here.\nMost parents can leave this blank — Tavrin will create "
      "one."};
  {  // Already paired and "No": nothing changes.
    PairScene s;
    s.ns.put("/var/lib/tavrin/pairing.json", "{\"old\":true}");
    // The fake zenity exits 1, which the question dialog takes as "No".
    s.ns.answer("zenity", 1);
    const auto before = files(s.ns);
    // With no arguments tavrin-pair asks through dialogs; declining is not an error, so the status
    // is 0.
    const auto r = s.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(s.ns.calls("zenity"),
              (Calls{{"zenity", "--question", title,
                      "--text=This computer is already connected to a guardian.\n\nReplace it with a new one?"}}));
    EXPECT_EQ(files(s.ns), before);
  }
  {  // Two children: the link, a blank child ID (minted), the list; restart before the last word.
    PairScene s;
    s.ns.put("/etc/tavrin/limits.d/zed.json", kLimits);
    // Scripted answers are used in call order: the link, a child ID of spaces only (treated as
    // blank, so one is minted), then the child picked from the list.
    s.ns.answer("zenity", 0, kLink + "\n");
    s.ns.answer("zenity", 0, "  \n");
    s.ns.answer("zenity", 0, "zed\n");
    const auto r = s.run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(s.ns.calls("zenity"),
              (Calls{link_entry,
                     subject_entry,
                     {"zenity", "--list", title, "--text=Which child is this guardian for?", "--column=Child", "kid",
                      "zed"},
                     {"zenity", "--info", title,
                      "--text=Paired with your guardian. Tavrin will now accept limits and approvals from your "
                      "phone."}}));
    // The restart comes after the child is chosen and before the final info dialog.
    EXPECT_EQ(s.ns.order(), (std::vector<std::string>{"zenity", "zenity", "zenity", "systemctl", "zenity"}));
    // The unchosen child's limits file is left byte for byte.
    EXPECT_EQ(s.ns.read("/etc/tavrin/limits.d/kid.json"), kLimits);
    const auto minted = linked_subject(s.ns, "zed").value_or("");
    EXPECT_TRUE(std::regex_match(minted, std::regex("[0-9a-f]{64}"))) << minted;
    EXPECT_EQ(s.ns.mode("/var/lib/tavrin/pairing.json"), 0644u);
  }
  {  // A child ID that is not 64 digits: the error dialog and status 2, nothing written.
    PairScene s;
    // Answers without a trailing newline are accepted too.
    s.ns.answer("zenity", 0, kLink);
    s.ns.answer("zenity", 0, "abc");
    const auto before = files(s.ns);
    const auto r = s.run({});
    // A bad child ID from the dialog gives status 2, as it does on the command line.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(s.ns.calls("zenity").back(),
              (std::vector<std::string>{"zenity", "--error", title,
                                        "--text=That child ID doesn't look right — it should be 64 letters and "
                                        "numbers. Leave it blank and Tavrin will create one for you."}));
    EXPECT_EQ(files(s.ns), before);
    // Nothing was written, so no restart either.
    EXPECT_TRUE(s.ns.calls("systemctl").empty());
  }
}

// ---------------------------------------------------------------- tavrin-device-code

const std::string kDcTitle = "--title=Tavrin — This Device's Code";
// The final dialog, whose text zenity --text-info reads from standard input.
const std::vector<std::string> kTextInfo{"zenity", "--text-info", kDcTitle, "--font=Monospace 11", "--width=620",
                                         "--height=560"};
// The lead used when the page has opened in a browser; kTextLead is used when the dialog must
// carry the code itself.
const std::string kBrowserLead =
    "A big scannable code has just opened in your browser.\nIn MyTavrin on your phone: add your child, choose "
    "\"Set up a\ncomputer\", and point the phone at it — or type the code below.\n\n";
const std::string kTextLead = "In MyTavrin on your phone: add this device, then scan this code\nor type it in.\n\n";
// The dialog ends with the grouped code, a blank line, and the code in one piece.
const std::string kCodeTail = "Code:  " + kGrouped + "\n\n" + kCode + "\n";

// Checks the host's qrencode; inside a scene the same path is reached through the overlay's lower
// layer.
bool have_qrencode() { return ::access("/usr/bin/qrencode", X_OK) == 0; }

// What the real qrencode draws for the code in text.
std::string text_qr() {
  // Runs the host's qrencode outside the namespace with the text arguments the program is expected
  // to use, so the dialog's drawing can be compared exactly; on failure a marker that will never
  // match.
  process::Command c;
  c.program = "/usr/bin/qrencode";
  c.args = {"-t", "UTF8", "-m", "2", "--", kCode};
  auto r = process::RealProcessRunner{}.run(c);
  return r && r->status.success() ? r->out : std::string("(qrencode failed)");
}

// A namespace whose qrencode is the real one behind a logging fake.
struct DeviceCodeScene {
  HelperNamespace ns{{"zenity", "qrencode", "xdg-open"}};
  UsrOverlay usr{ns};
  DeviceCodeScene() {
    // The fake records each call and then hands the same arguments to the real qrencode, so the
    // picture and text it makes are genuine.
    ns.fake_script("qrencode", "exec /usr/bin/qrencode \"$@\"");
    // The key is in upper case; the page and dialog must show it in lower case.
    ns.put("/var/lib/tavrin/device.pub", kUpper + "\n");
  }
  NsOutcome run(std::vector<std::string> env, const std::vector<std::string>& hide = {},
                const std::string& extra_setup = {}) const {
    // The overlay is mounted before every run, the listed host programs are hidden, and
    // extra_setup runs after both.
    return run_in(ns, {TAVRIN_DEVICE_CODE_EXE}, std::move(env), usr.setup(hide) + extra_setup);
  }
};

// Renders the page the program left, in headless Chromium, for a person to
// look at (TAVRIN_DEVICE_CODE_SHOT=<png>).
void maybe_screenshot(const fs::path& page) {
  // An unset or empty variable means no screenshot is taken.
  const char* shot = std::getenv("TAVRIN_DEVICE_CODE_SHOT");
  if (!shot || !*shot) return;
  // A fresh Chromium profile directory for this one screenshot.
  tavrin::sys::testing::TempDir profile;
  process::Command c;
  c.program = "chromium";
  c.args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--hide-scrollbars", "--user-data-dir=" + profile.path().string(), "--window-size=900,960",
            "--screenshot=" + fs::absolute(shot).string(), "file://" + page.string()};
  // Rendering is cut off after 60 seconds.
  c.deadline = std::chrono::seconds(60);
  auto r = process::RealProcessRunner{}.run(c);
  // The test fails when Chromium could not render the page, with its error output or the runner's
  // error.
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().to_string());
}

TEST(DeviceCodeProgram, OpensThePageWithARealPictureAndShowsTheCodeInLowerCase) {
  TAVRIN_REQUIRE_NAMESPACE();
  if (!have_qrencode()) GTEST_SKIP() << "qrencode is not installed";
  DeviceCodeScene s;
  // Creating a file below it makes /run/user/0 exist, so it can serve as the runtime directory.
  s.ns.put("/run/user/0/.keep", "");
  const auto r = s.run({"XDG_RUNTIME_DIR=/run/user/0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string png = "/run/user/0/tavrin-device-code.png";
  const std::string html = "/run/user/0/tavrin-device-code.html";
  // The picture call: PNG, module size 16, margin 2, written into the runtime directory, with the
  // code after "--".
  EXPECT_EQ(s.ns.calls("qrencode"),
            (Calls{{"qrencode", "-t", "PNG", "-s", "16", "-m", "2", "-o", png, "--", kCode}}));
  // The file must begin with the PNG signature, showing the real qrencode wrote it.
  EXPECT_TRUE(s.ns.read(png).value_or("").starts_with("\x89PNG\r\n\x1a\n"));
  const auto page = s.ns.read(html).value_or("");
  EXPECT_NE(page.find("<code>" + kGrouped + "</code>"), std::string::npos) << page;
  // The page refers to the picture by a relative name, so picture and page must sit in the same
  // directory.
  EXPECT_NE(page.find("<img src=\"tavrin-device-code.png\""), std::string::npos);
  // xdg-open is started without being waited for, so its call is polled for.
  EXPECT_EQ(wait_for_calls(s.ns, "xdg-open", 1), (Calls{{"xdg-open", html}}));
  EXPECT_EQ(s.ns.calls("zenity"), Calls{kTextInfo});
  // The first and only dialog gets the browser lead and the code.
  EXPECT_EQ(s.ns.stdin_of("zenity", 0), kBrowserLead + kCodeTail);
  maybe_screenshot(s.ns.host(html));
}

TEST(DeviceCodeProgram, WithoutABrowserOrQrencodeTheDialogCarriesTheCode) {
  TAVRIN_REQUIRE_NAMESPACE();
  if (!have_qrencode()) GTEST_SKIP() << "qrencode is not installed";
  {  // qrencode, no xdg-open: the text QR code.
    DeviceCodeScene s;
    // The fake xdg-open is deleted here and the real one is hidden by the overlay, so no opener
    // exists at all.
    fs::remove(s.ns.bin() / "xdg-open");
    s.ns.put("/run/user/0/.keep", "");
    const auto r = s.run({"XDG_RUNTIME_DIR=/run/user/0"}, {"/usr/bin/xdg-open"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Two qrencode calls: the picture first, then the text drawing that goes into the dialog.
    EXPECT_EQ(s.ns.calls("qrencode").size(), 2u);
    EXPECT_EQ(s.ns.calls("qrencode").at(1), (std::vector<std::string>{"qrencode", "-t", "UTF8", "-m", "2", "--", kCode}));
    EXPECT_EQ(s.ns.calls("zenity"), Calls{kTextInfo});
    // The text drawing sits between the lead and the code, followed by a blank line.
    EXPECT_EQ(s.ns.stdin_of("zenity", 0), kTextLead + text_qr() + "\n" + kCodeTail);
  }
  {  // No qrencode at all: the install hint.
    DeviceCodeScene s;
    fs::remove(s.ns.bin() / "qrencode");
    s.ns.put("/run/user/0/.keep", "");
    const auto r = s.run({"XDG_RUNTIME_DIR=/run/user/0"}, {"/usr/bin/qrencode"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(s.ns.calls("xdg-open").empty());
    EXPECT_EQ(s.ns.stdin_of("zenity", 0), kTextLead + "(Install 'qrencode' to show a scannable QR.)\n\n" + kCodeTail);
    // When no picture could be made, no page is written either.
    EXPECT_FALSE(s.ns.read("/run/user/0/tavrin-device-code.html"));
  }
}

TEST(DeviceCodeProgram, AsksAgainUntilTheKeyFileHoldsACode) {
  TAVRIN_REQUIRE_NAMESPACE();
  const std::vector<std::string> question{
      "zenity", "--question", kDcTitle, "--ok-label=Try again", "--cancel-label=Close",
      "--text=This computer has no pairing code yet. Tavrin's background service, tavrind, creates it the first "
      "time it starts.\n\nStart tavrind as root, then try again."};
  {  // 63 digits; the parent fixes the file while the question is up and presses "Try again".
    // The first case runs without qrencode, so the final dialog shows the install hint and needs
    // no picture.
    DeviceCodeScene s;
    fs::remove(s.ns.bin() / "qrencode");
    // 63 digits is not a code, so the program must ask the question.
    s.ns.put("/var/lib/tavrin/device.pub", kCode.substr(1) + "\n");
    // The scripted zenity writes a good upper-case key when asked the question and exits 0 ("Try
    // again"); for any other dialog it only exits 0.
    s.ns.fake_script("zenity",
                     "[ \"$1\" = --question ] && printf '%s\\n' " + kUpper + " > /var/lib/tavrin/device.pub\nexit 0");
    const auto r = s.run({"XDG_RUNTIME_DIR=/run"}, {"/usr/bin/qrencode"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The question appears once and the key is read again after "Try again", so the final dialog
    // follows directly.
    EXPECT_EQ(s.ns.calls("zenity"), (Calls{question, kTextInfo}));
    EXPECT_EQ(s.ns.stdin_of("zenity", 1), kTextLead + "(Install 'qrencode' to show a scannable QR.)\n\n" + kCodeTail);
  }
  {  // No key file; "Close" ends quietly, nothing written.
    DeviceCodeScene s;
    fs::remove(s.ns.host("/var/lib/tavrin/device.pub"));
    // Exit 1 is "Close".
    s.ns.answer("zenity", 1);
    const auto before = files(s.ns);
    const auto r = s.run({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.ns.calls("zenity"), Calls{question});
    // With no code there is nothing to draw, so qrencode is never called.
    EXPECT_TRUE(s.ns.calls("qrencode").empty());
    EXPECT_EQ(files(s.ns), before);
  }
}

TEST(DeviceCodeProgram, AMissingFinalDialogIsStatusOne) {
  TAVRIN_REQUIRE_NAMESPACE();
  DeviceCodeScene s;
  // The fake zenity and qrencode are deleted and the real ones hidden, so the final dialog cannot
  // start.
  fs::remove(s.ns.bin() / "zenity");
  fs::remove(s.ns.bin() / "qrencode");
  const auto r = s.run({"XDG_RUNTIME_DIR=/run"}, {"/usr/bin/zenity", "/usr/bin/qrencode"});
  // A missing dialog program is status 1, with the operating system's error in a single line.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrin-device-code: zenity is required for the dialog: No such file or directory (os error 2)\n");
}

// The real zenity without a display warns and ends as if closed: the
// program says that no dialog could be shown and ends with status 1.
TEST(DeviceCodeProgram, WithoutADisplayTheDialogIsAFailure) {
  TAVRIN_REQUIRE_NAMESPACE();
  // This test needs the real zenity on the host.
  if (!tavrind::testing::on_path("zenity")) GTEST_SKIP() << "zenity is not installed";
  DeviceCodeScene s;
  // Deleting the fake lets the real zenity, reached through the overlay, run.
  fs::remove(s.ns.bin() / "zenity");
  const auto r = s.run({"XDG_RUNTIME_DIR=/run", "LANG=C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavrin-device-code: zenity is required for the dialog: no display is set\n");
}

TEST(DeviceCodeProgram, WithoutARuntimeDirEveryRunReusesOnePrivateDirectoryUnderTmp) {
  TAVRIN_REQUIRE_NAMESPACE();
  if (!have_qrencode()) GTEST_SKIP() << "qrencode is not installed";
  DeviceCodeScene s;
  // Links planted at the old fixed names must lead nowhere.
  const std::string plant =
      "ln -sf /etc/planted.png /tmp/tavrin-device-code.png\nln -sf /etc/planted.html /tmp/tavrin-device-code.html\n";
  // Both runs have no XDG_RUNTIME_DIR, so the program falls back to /tmp.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(s.run({}, {}, plant).status, 0);
  EXPECT_FALSE(s.ns.read("/etc/planted.png"));
  EXPECT_FALSE(s.ns.read("/etc/planted.html"));

  // One directory however many runs, and the page stays for the browser.
  std::vector<std::string> dirs;
  // Symlinks are left out because is_directory follows them and would count a link to a directory.
  for (const auto& e : fs::directory_iterator(s.ns.host("/tmp")))
    if (e.is_directory() && !e.is_symlink()) dirs.push_back("/tmp/" + e.path().filename().string());
  const std::string own = "/tmp/tavrin-device-code-0";
  // Exactly one private directory must exist after two runs, with mode 0700.
  EXPECT_EQ(dirs, std::vector<std::string>{own});
  EXPECT_EQ(s.ns.mode(own), 0700u);
  EXPECT_TRUE(s.ns.read(own + "/tavrin-device-code.png").value_or("").starts_with("\x89PNG"));
  EXPECT_NE(s.ns.read(own + "/tavrin-device-code.html").value_or("").find(kGrouped), std::string::npos);
  // Each run opens the page once from the private directory.
  EXPECT_EQ(wait_for_calls(s.ns, "xdg-open", 2), (Calls(2, std::vector<std::string>{"xdg-open", own + "/tavrin-device-code.html"})));
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(s.ns.stdin_of("zenity", i), kBrowserLead + kCodeTail);
}

TEST(DeviceCodeProgram, AnXdgOpenThatFailsLeavesTheTextCode) {
  TAVRIN_REQUIRE_NAMESPACE();
  if (!have_qrencode()) GTEST_SKIP() << "qrencode is not installed";
  DeviceCodeScene s;
  s.ns.put("/run/user/0/.keep", "");
  // The opener exits with status 3, so the program must treat the browser as not opened.
  s.ns.answer("xdg-open", 3);  // "no method available for opening"
  const auto r = s.run({"XDG_RUNTIME_DIR=/run/user/0"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The failing opener is called once and not retried.
  EXPECT_EQ(s.ns.calls("xdg-open"), (Calls{{"xdg-open", "/run/user/0/tavrin-device-code.html"}}));
  // The dialog then carries the text drawing, as when no opener exists.
  EXPECT_EQ(s.ns.stdin_of("zenity", 0), kTextLead + text_qr() + "\n" + kCodeTail);
}

// ---------------------------------------------------------------- tavrin-learn

const std::string kPin = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE maths.example, EXCLUDE *.maths.example";

// runtime is the browser path; app_extra is appended inside the app object (the url by default);
// the "note" key shows unknown keys are accepted.
std::string manifest(const std::string& runtime, const std::string& app_extra = R"(,"url":"https://maths.example/")",
                     const std::string& kind = "site") {
  return R"({"runtime":")" + runtime + R"(","note":"extra keys are fine","app":{"id":"maths","label":"Maths","kind":")" +
         kind + R"(","domains":["maths.example"])" + app_extra + "}}";
}

struct LearnScene {
  HelperNamespace ns{kNoFakes};
  UsrOverlay usr{ns};
  // Root's home is /tmp/root-home, which the program must use when HOME is unset.
  LearnScene() { ns.put("/etc/passwd", "root:x:0:0:root:/tmp/root-home:/bin/sh\n"); }
  void put_manifest(const std::string& text) const { ns.put("/var/lib/tavrin/learn/maths.json", text); }
  // The environment tavrin-learn is given (and must pass on unchanged).
  static std::vector<std::string> env(const std::string& home) {
    // TAVRIN_BROWSER_LOG names where the stub writes its argv, exe and env files; LEARN_MARK is an
    // extra variable that must reach the browser unchanged.
    return {"HOME=" + home, "TAVRIN_BROWSER_LOG=/run/browser", "LEARN_MARK=keep me"};
  }
  NsOutcome run(std::vector<std::string> argv, std::vector<std::string> env) const {
    return run_in(ns, std::move(argv), std::move(env), usr.setup());
  }
  NsOutcome learn(const std::string& home, std::vector<std::string> args = {"maths"}) const {
    args.insert(args.begin(), TAVRIN_LEARN_EXE);
    return run(std::move(args), env(home));
  }
  std::optional<std::vector<std::string>> browser_argv() const {
    // The stub writes /run/browser.argv; no file means no browser was started.
    auto a = ns.read("/run/browser.argv");
    return a ? std::optional(words(*a)) : std::nullopt;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LearnProgram, BecomesTheSanctionedBrowserWithTheEnvironmentUnchanged) {
  TAVRIN_REQUIRE_NAMESPACE();
  // A Debian-style wrapper that records it ran and then execs the real binary with an extra flag.
  const std::string wrapper =
      "#!/bin/sh\n: > /run/wrapper-ran\nexec /usr/lib/chromium/chromium --disable-extensions-except=x \"$@\"\n";
  struct Case {
    const char* name;
    std::string runtime;
    std::function<void(const UsrOverlay&)> setup;
    std::string program;  // the executable and argv[0] the browser got
    bool wrapper_ran;
  };
  // With Debian's wrapper the program must exec /usr/lib/chromium/chromium directly without the
  // wrapper; when /usr/bin/chromium is itself the binary, the failing script at the lib path must
  // not be chosen.
  const std::vector<Case> cases{
      {"another runtime", "/usr/bin/chromium-browser",
       [](const UsrOverlay& u) { u.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/bin/chromium-browser"); },
       "/usr/bin/chromium-browser", false},
      {"Debian's wrapper", "/usr/bin/chromium",
       [&](const UsrOverlay& u) {
         u.put("/usr/bin/chromium", wrapper);
         u.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/lib/chromium/chromium");
       },
       "/usr/lib/chromium/chromium", false},
      {"a real binary at /usr/bin/chromium", "/usr/bin/chromium",
       [](const UsrOverlay& u) {
         u.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/bin/chromium");
         u.put("/usr/lib/chromium/chromium", "#!/bin/sh\nexit 9\n");
       },
       "/usr/bin/chromium", false},
  };
  for (const auto& c : cases) {
    LearnScene s;
    c.setup(s.usr);
    s.put_manifest(manifest(c.runtime));
    // HOME with a doubled trailing slash; the profile path below must still be /tmp/kid/.local/….
    const std::vector<std::string> env = LearnScene::env("/tmp/kid//");
    const auto r = s.learn("/tmp/kid//");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    const auto argv = s.browser_argv();
    ASSERT_TRUE(argv) << c.name;
    const std::vector<std::string> want{c.program, "--app=https://maths.example/", "--class=tavrin-maths", kPin,
                                        "--user-data-dir=/tmp/kid/.local/share/tavrin/learn/maths"};
    EXPECT_EQ(*argv, want) << c.name;
    EXPECT_EQ(s.ns.read("/run/browser.exe"), c.program) << c.name;
    EXPECT_EQ(s.ns.read("/run/wrapper-ran").has_value(), c.wrapper_ran) << c.name;
    // The profile directory is created with mode 0755.
    EXPECT_EQ(s.ns.mode("/tmp/kid/.local/share/tavrin/learn/maths"), 0755u) << c.name;

    // Exactly the environment tavrin-learn was started with.
    const auto same = s.run({"/usr/bin/env", "-0"}, env);
    EXPECT_EQ(sorted(words(s.ns.read("/run/browser.env").value_or(""))), sorted(words(same.out))) << c.name;

    // The daemon's rule accepts this very process.
    const std::vector<tavrin::proto::LearningApp> apps{
        {"maths", "Maths", tavrin::proto::LearningAppKind::Site, {"maths.example"}, "https://maths.example/",
         std::nullopt, false, std::nullopt}};
    // The accepted binaries are Debian's Chromium path and the manifest's runtime.
    const policy::site_app::BrowserBinaries binaries({std::string(policy::site_app::kDebianChromium), c.runtime});
    const std::string exe = s.ns.read("/run/browser.exe").value_or("");
    // The daemon's own rule, given the browser's argv, its executable and uid 0, must name the
    // same app.
    EXPECT_EQ(policy::site_app::sanctioned_app_id({*argv, exe, 0u}, apps, binaries), "maths") << c.name;
  }
}

TEST(LearnProgram, TheWrapperRunsWhenItsBinaryIsNotRoots) {
  TAVRIN_REQUIRE_NAMESPACE();
  LearnScene s;
  s.usr.put("/usr/bin/chromium",
            "#!/bin/sh\n: > /run/wrapper-ran\nexec /usr/lib/chromium/chromium --disable-pings \"$@\"\n");
  s.usr.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/lib/chromium/chromium");
  // With the real binary owned by a non-root uid the program must not bypass the wrapper, so the
  // wrapper runs and its flag comes right after argv[0].
  ASSERT_EQ(::chown((s.usr.upper() / "lib/chromium/chromium").c_str(), 54321, 54321), 0);
  s.put_manifest(manifest("/usr/bin/chromium"));
  const auto r = s.learn("/tmp/kid");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(s.ns.read("/run/wrapper-ran"));
  const auto argv = s.browser_argv().value_or(std::vector<std::string>{});
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], "--disable-pings");
}

TEST(LearnProgram, HomeFromTheUserDatabaseNativeAppsAndAbsentUrls) {
  TAVRIN_REQUIRE_NAMESPACE();
  {  // HOME unset: root's home in the namespace's /etc/passwd.
    LearnScene s;
    s.usr.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/bin/chromium-browser");
    s.put_manifest(manifest("/usr/bin/chromium-browser"));
    // env -u HOME drops HOME before tavrin-learn starts, so it must look up the home in
    // /etc/passwd.
    const auto r = s.run({"/usr/bin/env", "-u", "HOME", TAVRIN_LEARN_EXE, "maths"}, LearnScene::env("unused"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.browser_argv().value_or(std::vector<std::string>{}).back(),
              "--user-data-dir=/tmp/root-home/.local/share/tavrin/learn/maths");
    // mode returns an empty optional for a missing path, so any value means the profile directory
    // exists.
    EXPECT_TRUE(s.ns.mode("/tmp/root-home/.local/share/tavrin/learn/maths"));
  }
  {  // A native app without a url still gets the browser, with "--app=".
    LearnScene s;
    s.usr.copy(TAVRIN_BROWSER_STUB_EXE, "/usr/bin/chromium-browser");
    // A native app with exec and no url.
    s.put_manifest(manifest("/usr/bin/chromium-browser", R"(,"exec":"/usr/games/maths")", "native"));
    const auto r = s.learn("/tmp/kid");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.browser_argv(),
              (std::vector<std::string>{"/usr/bin/chromium-browser", "--app=", "--class=tavrin-maths", kPin,
                                        "--user-data-dir=/tmp/kid/.local/share/tavrin/learn/maths"}));
  }
}

TEST(LearnProgram, FailuresPrintOneLineAndStartNothing) {
  TAVRIN_REQUIRE_NAMESPACE();
  const std::string path = "/var/lib/tavrin/learn/maths.json";
  const std::string usage = "usage: tavrin-learn <app-id>\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> manifest;
    int status;
    std::string line_start;  // the whole line when it ends in "\n"
    bool profile_made;
  };
  // App ids must be lower case and free of slashes; a leading dash is taken as an option; a key
  // given twice is rejected; only the missing-browser case creates the profile, which happens
  // before the start fails.
  const std::vector<Case> cases{
      {"no app id", {}, std::nullopt, 2, usage, false},
      {"upper case", {"Maths"}, manifest("/usr/bin/chromium-browser"), 2, usage, false},
      {"a path", {"../maths"}, manifest("/usr/bin/chromium-browser"), 2, usage, false},
      {"leading dash", {"-maths"}, manifest("/usr/bin/chromium-browser"), 2,
       "tavrin-learn: unknown option -maths\n" + usage, false},
      {"no manifest", {"maths"}, std::nullopt, 1, "tavrin-learn: no launch manifest at " + path + ": ", false},
      {"no runtime", {"maths"}, R"({"app":{"id":"maths","label":"Maths","kind":"site"}})", 1,
       "tavrin-learn: " + path + ": not a valid launch manifest: ", false},
      {"no app", {"maths"}, R"({"runtime":"/usr/bin/chromium-browser"})", 1,
       "tavrin-learn: " + path + ": not a valid launch manifest: ", false},
      {"app without a kind", {"maths"}, R"({"runtime":"/usr/bin/chromium-browser","app":{"id":"maths","label":"M"}})",
       1, "tavrin-learn: " + path + ": not a valid launch manifest: ", false},
      {"a key twice", {"maths"}, manifest("/usr/bin/chromium-browser", R"(,"url":"a","url":"b")"), 1,
       "tavrin-learn: " + path + ": not a valid launch manifest: ", false},
      {"missing browser", {"maths"}, manifest("/usr/bin/google-chrome-stable"), 1,
       "tavrin-learn: cannot start /usr/bin/google-chrome-stable: No such file or directory (os error 2)\n", true},
  };
  for (const auto& c : cases) {
    LearnScene s;
    if (c.manifest) s.put_manifest(*c.manifest);
    const auto r = s.learn("/tmp/kid", c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // Whole lines are compared exactly; a prefix is checked as one line starting with it, since
    // its tail comes from the system or the parser.
    if (c.line_start.ends_with('\n'))
      EXPECT_EQ(r.err, c.line_start) << c.name;
    else
      EXPECT_TRUE(r.err.starts_with(c.line_start) && r.err.ends_with('\n') &&
                  std::count(r.err.begin(), r.err.end(), '\n') == 1)
          << c.name << ": " << r.err;
    // No failing case may start the browser.
    EXPECT_FALSE(s.browser_argv()) << c.name;
    // Only the missing-browser case leaves a profile directory behind.
    EXPECT_EQ(s.ns.mode("/tmp/kid/.local/share/tavrin/learn/maths").has_value(), c.profile_made) << c.name;
  }
}

}  // namespace
}  // namespace tavrind::testing
