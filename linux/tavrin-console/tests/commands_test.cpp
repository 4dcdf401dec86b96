/*
 * Drives handle_command and start_command with fake environments, scripted process runners and
 * recording sinks, then checks the argv each command started and the toast and snapshot scripts it
 * sent back. A table of cases covers input checks, the pkexec and env wrapping with its display
 * assignments, and how exit codes turn into sentences. Separate tests cover privileged failures
 * per helper, close, refused threads, recovery, the learning document, invites, viewer and login
 * names, toast escaping and ScriptQueue ordering. Each case builds a fresh Rig, so answers queued
 * in its runner are used in the order the command starts programs.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakes.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::console {
namespace {

using testing::RecordingSink;
using testing::Rig;
using sys::process::RecordingProcessRunner;
using Argv = std::vector<std::string>;
namespace json = primitives::json;

// The toast for pkexec's exit code 126, which every privileged command reads as a dismissed
// password prompt.
constexpr const char* kDenied = "Cancelled — no admin password given, so nothing was changed.";
// Shown for 127 when the helper is installed and pkexec printed polkit's own error; that text
// never reaches the toast.
constexpr const char* kNotAuthorised = "Couldn't get an admin's approval, so nothing was changed.";
// Shown when the ask client cannot be spawned at all, for ask, askBucket and askOpen alike.
constexpr const char* kNoAskClient =
    "Asking from here needs the tavrin program, which isn't installed on this computer. Use the asks in the menu "
    "of Tavrin's icon in the panel when they can be chosen, or ask a grown-up in person.";
// Replaces kDenied when the viewer has a limits file of their own, for setup and invite alike.
constexpr const char* kWard =
    "Only an admin can change this. You can see everything here, but changes need the grown-up who set this "
    "computer up.";

// One scripted result of a run; with spawn_fails the runner fails the start with ENOENT and code,
// out and err go unused.
struct Answer {
  Answer(int c, std::string o = {}, std::string e = {}, bool fails = false)
      : code(c), out(std::move(o)), err(std::move(e)), spawn_fails(fails) {}
  int code;
  std::string out, err;
  bool spawn_fails;
};

struct Case {
  std::string name;
  std::string message;
  std::vector<Answer> answers;          // scripted results of `run`
  std::vector<Argv> argvs;              // what was started, in order
  std::optional<std::string> toast;     // sentence, kind "ok" unless err
  bool err = false;
  bool display = true;                  // DISPLAY=:5 and XAUTHORITY=/x set
  bool ward = false;                    // the viewer has a limits file
};

// The argv a privileged command is expected to start; the display assignments are present only
// when the case sets them, e.g. priv({"x"}) gives pkexec env DISPLAY=:5 XAUTHORITY=/x x.
Argv priv(Argv rest, bool display = true) {
  Argv a{"pkexec", "env"};
  if (display) {
    a.push_back("DISPLAY=:5");
    a.push_back("XAUTHORITY=/x");
  }
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

std::vector<Case> cases() {
  // Any 64 hex characters; the pair case checks that such a subject passes through unchanged as
  // --subject.
  const std::string hex64(64, 'A');
  // Fields follow Case in order: name, message, answers, argvs, toast, err, display, ward. Cases
  // without a toast (refresh, text that is not JSON, a missing or unknown cmd) start nothing and
  // send only the snapshot.
  return {
      {"refresh", R"({"cmd":"refresh"})", {}, {}, std::nullopt},
      {"not json", "nope{", {}, {}, std::nullopt},
      {"no cmd", R"({"user":"anna"})", {}, {}, std::nullopt},
      {"unknown", R"({"cmd":"dance"})", {}, {}, std::nullopt},
      {"setup", R"({"cmd":"setup","user":"anna"})", {{0}}, {priv({"/usr/sbin/tavrin-setup", "anna"})},
       "Tavrin is set up."},
      {"setup without display", R"({"cmd":"setup","user":"anna"})", {{0}},
       {priv({"/usr/sbin/tavrin-setup", "anna"}, false)}, "Tavrin is set up.", false, false},
      {"setup empty", R"({"cmd":"setup"})", {}, {}, "Choose an account first.", true},
      {"setup option-like", R"({"cmd":"setup","user":"-x"})", {}, {}, "Choose an account first.", true},
      {"setup not a candidate", R"({"cmd":"setup","user":"root"})", {}, {}, "Choose an account first.", true},
      {"setup denied", R"({"cmd":"setup","user":"anna"})", {{126}}, {priv({"/usr/sbin/tavrin-setup", "anna"})},
       kDenied, true},
      {"setup denied as ward", R"({"cmd":"setup","user":"anna"})", {{126}},
       {priv({"/usr/sbin/tavrin-setup", "anna"})}, kWard, true, true, true},
      {"setup fails", R"({"cmd":"setup","user":"anna"})", {{1}}, {priv({"/usr/sbin/tavrin-setup", "anna"})},
       "That didn't complete. Please try again.", true},
      {"setup no pkexec", R"({"cmd":"setup","user":"anna"})", {{0, "", "", true}},
       {priv({"/usr/sbin/tavrin-setup", "anna"})}, "Couldn't start the helper. Is Tavrin installed correctly?", true},
      {"limits", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":90})", {{0}},
       {priv({"/usr/sbin/tavrin-settings", "--set", "anna", "--wake", "06:30", "--bedtime", "21:00", "--daily", "90"})},
       "Limits saved."},
      // Saved, with the helper's word on why the limits do not apply yet.
      {"limits saved for an unmanaged account", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":90})",
       {{0, "", "tavrin-settings: saved anna's limits; they will apply once anna is in the tavrin-managed group.\n"}},
       {priv({"/usr/sbin/tavrin-settings", "--set", "anna", "--wake", "06:30", "--bedtime", "21:00", "--daily", "90"})},
       "Saved anna's limits; they will apply once anna is in the tavrin-managed group."},
      {"limits negative daily", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":-5})", {},
       {}, "Some values are missing.", true},
      {"limits string daily", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":"5"})", {},
       {}, "Some values are missing.", true},
      {"limits zero daily", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":0})", {}, {},
       "Some values are missing.", true},
      {"limits option wake", R"({"cmd":"limits","user":"anna","wake":"--x","bedtime":"21:00","daily":5})", {}, {},
       "Some values are missing.", true},
      // A window that ends at or before its start is never open.
      {"limits bedtime at midnight", R"({"cmd":"limits","user":"anna","wake":"07:00","bedtime":"00:00","daily":600})",
       {}, {}, "“Until” must be later than “From”.", true},
      {"limits empty window", R"({"cmd":"limits","user":"anna","wake":"07:00","bedtime":"07:00","daily":60})", {},
       {}, "“Until” must be later than “From”.", true},
      {"limits overnight", R"({"cmd":"limits","user":"anna","wake":"15:00","bedtime":"03:00","daily":60})", {}, {},
       "“Until” must be later than “From”.", true},
      {"limits one minute", R"({"cmd":"limits","user":"anna","wake":"23:58","bedtime":"23:59","daily":1})", {{0}},
       {priv({"/usr/sbin/tavrin-settings", "--set", "anna", "--wake", "23:58", "--bedtime", "23:59", "--daily", "1"})},
       "Limits saved."},
      {"limits bad user", R"({"cmd":"limits","user":"Anna","wake":"06:30","bedtime":"21:00","daily":5})", {}, {},
       "Choose an account first.", true},
      {"learning off", R"({"cmd":"learning","user":"anna","khan":"yes"})", {{0}},
       {priv({"/usr/sbin/tavrin-settings", "--clear-learning", "anna"})}, "Learning time turned off."},
      {"learning no user", R"({"cmd":"learning","khan":true})", {}, {}, "Choose an account first.", true},
      {"adjust", R"({"cmd":"adjust","user":"anna","minutes":-15})", {{0, "  Took 15 minutes.\n"}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "-15"})}, "Took 15 minutes."},
      {"adjust quiet", R"({"cmd":"adjust","user":"anna","minutes":5})", {{0, " \n"}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "5"})}, "Done."},
      {"adjust zero", R"({"cmd":"adjust","user":"anna","minutes":0})", {}, {}, "Choose an amount first.", true},
      {"adjust fraction", R"({"cmd":"adjust","user":"anna","minutes":1.5})", {}, {}, "Choose an amount first.", true},
      {"adjust clean-up", R"({"cmd":"adjust","user":"anna","minutes":5})",
       {{2, "", "tavrin-time: --minutes must be a whole number, positive or negative\n"}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "5"})},
       "--minutes must be a whole number, positive or negative", true},
      {"adjust two lines", R"({"cmd":"adjust","user":"anna","minutes":5})",
       {{2, "", "tavrin-time: tavrin-time: a\nb\n"}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "5"})}, "a", true},
      {"adjust silent failure", R"({"cmd":"adjust","user":"anna","minutes":5})", {{2}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "5"})},
       "That didn't complete. Please try again.", true},
      {"adjust denied", R"({"cmd":"adjust","user":"anna","minutes":5})", {{126}},
       {priv({"/usr/sbin/tavrin-time", "--user", "anna", "--minutes", "5"})}, kDenied, true},
      {"ask", R"({"cmd":"ask","minutes":20})", {{0}}, {{"tavrin", "ask-for-more", "20"}},
       "Asked for 20 more minutes."},
      {"ask 1", R"({"cmd":"ask","minutes":1})", {{0}}, {{"tavrin", "ask-for-more", "1"}}, "Asked for 1 more minute."},
      {"ask 240", R"({"cmd":"ask","minutes":240})", {{0}}, {{"tavrin", "ask-for-more", "240"}},
       "Asked for 240 more minutes."},
      {"ask 0", R"({"cmd":"ask","minutes":0})", {}, {}, "Choose how many minutes to ask for.", true},
      {"ask 241", R"({"cmd":"ask","minutes":241})", {}, {}, "Choose how many minutes to ask for.", true},
      {"ask 20.5", R"({"cmd":"ask","minutes":20.5})", {}, {}, "Choose how many minutes to ask for.", true},
      {"ask quoted", R"({"cmd":"ask","minutes":"20"})", {}, {}, "Choose how many minutes to ask for.", true},
      {"ask no phone", R"({"cmd":"ask","minutes":20})", {{3}}, {{"tavrin", "ask-for-more", "20"}},
       "No phone is connected to this computer, so there's nobody to ask. Tell whoever set it up.", true},
      {"ask no daemon", R"({"cmd":"ask","minutes":20})", {{5}}, {{"tavrin", "ask-for-more", "20"}},
       "Tavrin isn't running on this computer right now.", true},
      {"ask other", R"({"cmd":"ask","minutes":20})", {{1, "", " bad \xff\n"}}, {{"tavrin", "ask-for-more", "20"}},
       "bad \xEF\xBF\xBD", true},
      {"ask other silent", R"({"cmd":"ask","minutes":20})", {{1}}, {{"tavrin", "ask-for-more", "20"}},
       "Couldn't send that ask. Try again in a moment.", true},
      // No tavrin program to run: said so, with where asking works instead.
      {"ask no client", R"({"cmd":"ask","minutes":20})", {{0, "", "", true}}, {{"tavrin", "ask-for-more", "20"}},
       kNoAskClient, true},
      {"askBucket no client", R"({"cmd":"askBucket","bucketId":"games","label":"Games","minutes":30})",
       {{0, "", "", true}}, {{"tavrin", "ask-for-more", "30", "--bucket", "games"}}, kNoAskClient, true},
      {"askOpen no client", R"({"cmd":"askOpen","pkg":"org.gimp.GIMP","label":"GIMP"})", {{0, "", "", true}},
       {{"tavrin", "ask-to-open", "org.gimp.GIMP", "GIMP"}}, kNoAskClient, true},
      {"askBucket", R"({"cmd":"askBucket","bucketId":"games","label":"Games","minutes":30})", {{0}},
       {{"tavrin", "ask-for-more", "30", "--bucket", "games"}}, "Asked for more Games time."},
      {"askBucket no label", R"({"cmd":"askBucket","bucketId":"games","minutes":30})", {{0}},
       {{"tavrin", "ask-for-more", "30", "--bucket", "games"}}, "Asked for more games time."},
      {"askBucket nothing", R"({"cmd":"askBucket"})", {}, {}, "Couldn't tell which allowance to ask for.", true},
      {"askBucket bad minutes", R"({"cmd":"askBucket","bucketId":"g","minutes":0})", {}, {},
       "Choose how many minutes to ask for.", true},
      {"askBucket option id", R"({"cmd":"askBucket","bucketId":"--x","minutes":5})", {}, {},
       "Couldn't tell which allowance to ask for.", true},
      {"askOpen", R"({"cmd":"askOpen","pkg":"org.gimp.GIMP","label":"GIMP"})", {{0}},
       {{"tavrin", "ask-to-open", "org.gimp.GIMP", "GIMP"}}, "Asked to open GIMP."},
      {"askOpen no label", R"({"cmd":"askOpen","pkg":"org.gimp.GIMP"})", {{0}},
       {{"tavrin", "ask-to-open", "org.gimp.GIMP"}}, "Asked to open org.gimp.GIMP."},
      {"askOpen option label", R"({"cmd":"askOpen","pkg":"p","label":"-v"})", {{0}}, {{"tavrin", "ask-to-open", "p"}},
       "Asked to open -v."},
      {"askOpen option pkg", R"({"cmd":"askOpen","pkg":"-v"})", {}, {}, "Couldn't tell which app to ask about.", true},
      {"pair", R"({"cmd":"pair","link":"bunker://abc","subject":""})", {{0}},
       {priv({"/usr/sbin/tavrin-pair", "--link", "bunker://abc"})}, "Phone connected."},
      {"pair subject", R"({"cmd":"pair","link":"bunker://abc","subject":")" + hex64 + R"("})", {{0}},
       {priv({"/usr/sbin/tavrin-pair", "--link", "bunker://abc", "--subject", hex64})}, "Phone connected."},
      {"pair bad link", R"({"cmd":"pair","link":"nostr://abc"})", {}, {}, "That link should start with bunker://",
       true},
      {"pair short subject", R"({"cmd":"pair","link":"bunker://a","subject":"abc"})", {}, {},
       "The child's ID should be 64 letters and numbers.", true},
      {"invite bad output", R"({"cmd":"invite"})", {{0, "hello\n"}}, {priv({"/usr/sbin/tavrin-pair-invite"})},
       "Couldn't prepare a pairing code. Please try again.", true},
      {"invite fails", R"({"cmd":"invite"})", {{1}}, {priv({"/usr/sbin/tavrin-pair-invite"})},
       "That didn't complete. Please try again.", true},
      {"invite denied as ward", R"({"cmd":"invite"})", {{126}}, {priv({"/usr/sbin/tavrin-pair-invite"})}, kWard,
       true, true, true},
  };
}

// Every case gets a fresh Rig with ben as the viewer, so no answer or file leaks from one case
// into the next.
TEST(Commands, TableOfCases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.display) {
      rig.env.vars["DISPLAY"] = ":5";
      rig.env.vars["XAUTHORITY"] = "/x";
    }
    rig.env.vars["USER"] = "ben";
    // An empty limits file for ben marks him as having limits, which turns a 126 into kWard
    // instead of kDenied.
    if (c.ward) rig.root.write("limits.d/ben.json", "{}");
    // Answers are queued in order; argvs then shows whether the command started more or fewer
    // programs than the case scripted.
    for (const auto& a : c.answers) {
      if (a.spawn_fails) rig.runner.push_spawn_failure(ENOENT);
      else rig.runner.push_exit(a.code, a.out, a.err);
    }
    RecordingSink sink;
    handle_command(rig.ctx(), c.message, sink);
    EXPECT_EQ(rig.runner.argvs(), c.argvs);
    // A toast case sends exactly two scripts, the toast first and the snapshot second; any other
    // case sends only the snapshot.
    if (c.toast) {
      ASSERT_EQ(sink.events.size(), 2u);
      EXPECT_EQ(sink.events[0], toast_script(*c.toast, c.err ? "err" : "ok"));
    } else {
      ASSERT_EQ(sink.events.size(), 1u);
    }
    // Whatever the outcome, the last script sent is always the snapshot call.
    EXPECT_TRUE(sink.events.back().starts_with("window.__tavrin({")) << sink.events.back();
  }
}

// Every privileged command ends the same way: a dismissed prompt, pkexec
// unable to authorise (its own text is never shown), a helper that is not
// installed (pkexec's 127 too), or the helper's first line without its
// program prefix.
TEST(Commands, PrivilegedFailuresReadTheSameForEveryCommand) {
  // Each helper paired with a message that runs it; learning appears twice because turning it on
  // and off start tavrin-settings differently.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"tavrin-setup", R"({"cmd":"setup","user":"anna"})"},
      {"tavrin-settings", R"({"cmd":"limits","user":"anna","wake":"06:30","bedtime":"21:00","daily":90})"},
      {"tavrin-settings", R"({"cmd":"learning","user":"anna","khan":true})"},
      {"tavrin-settings", R"({"cmd":"learning","user":"anna","khan":false})"},
      {"tavrin-time", R"({"cmd":"adjust","user":"anna","minutes":15})"},
      {"tavrin-pair", R"({"cmd":"pair","link":"bunker://abc"})"},
      {"tavrin-pair-invite", R"({"cmd":"invite"})"},
  };
  // What pkexec prints when it cannot reach polkit; with the helper installed, 127 with this text
  // gives kNotAuthorised.
  const std::string polkit =
      "Error getting authority: Error initializing authority: Could not connect: No such file or directory\n";
  // One way a privileged run can end: its exit code, its stderr, the sentence it should produce
  // for a helper name, and whether sbin/<helper> exists.
  struct End {
    int code;
    std::string err;
    std::string (*sentence)(const std::string& helper);
    bool installed = true;
  };
  // The two 127 ends differ only in whether the helper file exists: without it the helper is named
  // as not installed, whatever pkexec printed.
  const std::vector<End> ends = {
      {126, "", [](const std::string&) { return std::string(kDenied); }},
      {127, polkit, [](const std::string&) { return std::string(kNotAuthorised); }},
      {127, "Error executing command as another user: Not authorized\n",
       [](const std::string& h) { return h + " isn't installed on this computer, so nothing was changed."; }, false},
      {1, "", [](const std::string&) { return std::string("That didn't complete. Please try again."); }},
      {2, "", [](const std::string& h) { return h + ": " + h + ": no such user: anna\nsecond line\n"; }},
  };
  for (const auto& [helper, message] : commands) {
    for (const auto& end : ends) {
      SCOPED_TRACE(message + " ends " + std::to_string(end.code) + (end.installed ? "" : " (not installed)"));
      Rig rig;
      // Only installed ends create the helper file, which is what makes the same exit code 127
      // read two ways.
      if (end.installed) rig.root.write("sbin/" + helper, "");
      rig.env.vars["USER"] = "ben";
      // For code 2 the sentence builds the helper's stderr itself: a doubled program prefix and a
      // second line, e.g. tavrin-time: tavrin-time: no such user: anna.
      rig.runner.push_exit(end.code, "", end.code == 2 ? end.sentence(helper) : end.err);
      RecordingSink sink;
      handle_command(rig.ctx(), message, sink);
      // Each message starts exactly one program, however it ends.
      ASSERT_EQ(rig.runner.argvs().size(), 1u);
      // Both prefixes and the second line are dropped, leaving only the first line's message.
      std::string want = end.code == 2 ? "no such user: anna" : end.sentence(helper);
      ASSERT_EQ(sink.events.size(), 2u);
      EXPECT_EQ(sink.events[0], toast_script(want, "err"));
    }
  }
}

// close starts nothing and sends no snapshot: the sink sees only its close marker.
TEST(Commands, CloseSendsOnlyClose) {
  Rig rig;
  RecordingSink sink;
  handle_command(rig.ctx(), R"({"cmd":"close"})", sink);
  EXPECT_EQ(sink.events, std::vector<std::string>{"<close>"});
}

// A command with no thread to run it does nothing, and the page hears so
// at once, its busy state cleared by an empty snapshot; "close" still
// closes. Started, the same command runs on its own thread.
TEST(Commands, ACommandWithNoThreadIsToldAsNotDone) {
  Rig rig;
  rig.env.vars["USER"] = "ben";
  auto sink = std::make_shared<RecordingSink>();
  {
    // While refuse lives, thread starts fail, so start_command has to answer on the calling
    // thread.
    const primitives::threads::RefuseStarts refuse;
    start_command(rig.ctx(), R"({"cmd":"limits","user":"anna","wake":"07:00","bedtime":"20:00","daily":60})", sink);
    start_command(rig.ctx(), R"({"cmd":"close"})", sink);
  }
  EXPECT_TRUE(rig.runner.argvs().empty());
  // The limits message gives a toast and an empty snapshot, and close still closes, so three
  // events in all.
  ASSERT_EQ(sink->events.size(), 3u);
  EXPECT_EQ(sink->events[0],
            toast_script("Nothing was done: this computer couldn't start the work just now (it has run out of room for "
                         "new tasks). Try again in a moment.",
                         "err"));
  EXPECT_EQ(sink->events[1], snapshot_script("{}"));
  EXPECT_EQ(sink->events[2], "<close>");

  // A sink a worker thread can signal; scripts are ignored because only the close is waited for.
  struct Waiting final : Sink {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void script(std::string) override {}
    void close() override {
      const std::lock_guard g(mu);
      closed = true;
      cv.notify_all();
    }
  };
  auto waiting = std::make_shared<Waiting>();
  // With thread starts allowed again, close runs on its own thread; the test waits up to 60
  // seconds for it to arrive.
  start_command(rig.ctx(), R"({"cmd":"close"})", waiting);
  std::unique_lock lk(waiting->mu);
  EXPECT_TRUE(waiting->cv.wait_for(lk, std::chrono::seconds(60), [&] { return waiting->closed; }));
}

TEST(Commands, RecoveryAlwaysPassesBothAssignmentsAndIsNotWaitedFor) {
  Rig rig;
  // Even a spawn that fails gives no toast: recovery is started reaped and never waited on.
  rig.runner.fail_next_spawn(ENOENT);
  RecordingSink sink;
  handle_command(rig.ctx(), R"({"cmd":"recovery"})", sink);
  auto calls = rig.runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].via, RecordingProcessRunner::Via::SpawnReaped);
  // The rig sets neither DISPLAY nor XAUTHORITY, yet both assignments are still passed, each with
  // an empty value.
  EXPECT_EQ(calls[0].cmd.argv(), (Argv{"pkexec", "env", "DISPLAY=", "XAUTHORITY=", "/usr/sbin/tavrin-recovery"}));
  EXPECT_EQ(sink.events.size(), 1u);  // no toast even without pkexec
}

TEST(Commands, LearningOnWritesTheDocumentWithTheCurrentTime) {
  Rig rig;
  // A fixed wall clock, so issuedAt in the written document can be compared exactly.
  rig.wall.now = 1'777'000'123;
  RecordingSink sink;
  handle_command(rig.ctx(), R"({"cmd":"learning","user":"anna","khan":true})", sink);
  auto calls = rig.runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  // No display variables are set here, so env gets no assignments; the document travels on
  // standard input, not in the argv.
  EXPECT_EQ(calls[0].cmd.argv(), (Argv{"pkexec", "env", "/usr/sbin/tavrin-settings", "--set-learning", "anna"}));
  ASSERT_TRUE(calls[0].cmd.input);
  auto doc = json::parse_value(*calls[0].cmd.input);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["issuedAt"], 1'777'000'123);
  EXPECT_EQ((*doc)["v"], 1);
  const auto& app = (*doc)["apps"][0];
  EXPECT_EQ(app.size(), 5u);
  EXPECT_EQ(app["id"], "khan-academy");
  EXPECT_EQ(app["label"], "Khan Academy");
  EXPECT_EQ(app["kind"], "site");
  EXPECT_TRUE(app["url"].get<std::string>().starts_with("https://"));
  EXPECT_EQ(app["domains"].size(), 6u);
  // Checks the pretty-printed layout: two-space indentation, with issuedAt written as a plain
  // integer.
  EXPECT_NE(calls[0].cmd.input->find("\n  \"issuedAt\": 1777000123,"), std::string::npos);
  EXPECT_EQ(sink.events[0], toast_script("Khan Academy is now time-free.", "ok"));
}

TEST(Commands, InviteStoresOnlyAPairLinkAndKeepsThePreviousOne) {
  Rig rig;
  // The pair token exists, so the snapshot sent after each invite, which drops the invite once the
  // token is gone, keeps it.
  rig.root.write("pair-token.json", "{}");
  rig.runner.push_exit(0, "  tavrin://pair?t=1\n");
  RecordingSink sink;
  handle_command(rig.ctx(), R"({"cmd":"invite"})", sink);
  EXPECT_EQ(sink.events[0], toast_script("Scan this with your phone.", "ok"));
  // Output that is not a pair link fails this invite but leaves the earlier link stored.
  rig.runner.push_exit(0, "garbage");
  handle_command(rig.ctx(), R"({"cmd":"invite"})", sink);
  auto now = rig.invite.current(rig.mono.now());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->link, "tavrin://pair?t=1");
}

TEST(Commands, InvokingUserAndLoginNames) {
  testing::FakeEnvironment env;
  // With none of the variables set there is no viewer.
  EXPECT_EQ(invoking_user(env), std::nullopt);
  env.vars["LOGNAME"] = "carol";
  EXPECT_EQ(invoking_user(env), "carol");
  // USER is preferred over LOGNAME only when it is valid text; bytes that are not UTF-8 fall back
  // to LOGNAME.
  env.vars["USER"] = "\xff";  // not text: skipped
  EXPECT_EQ(invoking_user(env), "carol");
  env.vars["USER"] = "dave";
  EXPECT_EQ(invoking_user(env), "dave");
  // Any PKEXEC_UID, even an empty one, means there is no invoking user.
  env.vars["PKEXEC_UID"] = "1000";  // started through pkexec: nobody
  EXPECT_EQ(invoking_user(env), std::nullopt);
  env.vars["PKEXEC_UID"] = "";
  EXPECT_EQ(invoking_user(env), std::nullopt);

  // A login name starts with a lowercase letter or an underscore, then continues with lowercase
  // letters, digits, - or _, and is at most 32 characters long.
  for (const char* good : {"a", "_x", "anna-2", "a_b"}) EXPECT_TRUE(is_login_name(good)) << good;
  for (const char* bad : {"", "-a", "1a", "Anna", "a b", "a/b", "a.b"}) EXPECT_FALSE(is_login_name(bad)) << bad;
  EXPECT_TRUE(is_login_name(std::string(32, 'a')));
  EXPECT_FALSE(is_login_name(std::string(33, 'a')));
}

TEST(Commands, ToastEscapesQuotesAndLineBreaks) {
  // Quotes, backslashes and line breaks come out as JavaScript escapes inside a double-quoted
  // argument.
  EXPECT_EQ(toast_script("a \"b\"\\\nc", "err"), R"(window.__toast("a \"b\"\\\nc", "err");)");
}

}  // namespace
}  // namespace tavrin::console

#include "tavrin/console/script_queue.hpp"

namespace tavrin::console {
namespace {

// Scripts posted before load_finished are held, then run in posting order; after it, post runs
// each script at once.
TEST(ScriptQueue, HoldsScriptsUntilTheLoadHasFinishedThenRunsThemInOrder) {
  std::vector<std::string> ran;
  ScriptQueue q([&](const std::string& js) { ran.push_back(js); });
  q.post("a");
  q.post("b");
  EXPECT_TRUE(ran.empty());
  q.load_finished();
  q.post("c");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tavrin::console
