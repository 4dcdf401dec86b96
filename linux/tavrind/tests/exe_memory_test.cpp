// What the passes remember of each process's executable: an answer serves
// a later look only once the kernel's events since it was read have been
// taken and none named its process, and any doubt forgets every answer.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "signaller_fake.hpp"
#include "tavrind/proc/facts.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrind/runtime/sweep.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
using proc::ExecNews;
using proc::ExeMemory;
using proc::FileStamp;

// How often the memory asked its events for news, and to rest.
struct Asked {
  int takes = 0;
  int rests = 0;
  std::vector<bool> only_forks;  // each change asked, in order
};

// Hands out the news it is given, one batch a take; confirmed news when
// none is queued.
class ScriptedEvents final : public proc::ExecEvents {
 public:
  explicit ScriptedEvents(std::deque<ExecNews>* queue, Asked* asked = nullptr) : queue_(queue), asked_(asked) {}
  ExecNews take() override {
    if (asked_) ++asked_->takes;
    if (queue_->empty()) return ExecNews{{}, false, true, false, {}, false};
    auto news = std::move(queue_->front());
    queue_->pop_front();
    return news;
  }
  void rest() override {
    if (asked_) ++asked_->rests;
  }
  void only_forks(bool only) override {
    if (asked_) asked_->only_forks.push_back(only);
  }

 private:
  std::deque<ExecNews>* queue_;
  Asked* asked_;
};

ExecNews confirmed(std::vector<std::uint32_t> changed = {}) { return {std::move(changed), false, true, false, {}, false}; }

FileStamp disk_stamp(std::uint32_t uid, std::uint64_t ino) {
  FileStamp s;
  s.dev = makedev(254, 0);
  s.ino = ino;
  s.uid = uid;
  return s;
}

struct MemoryFixture {
  std::deque<ExecNews> news;
  Asked asked;
  testing::FakeSteady clock;
  ExeMemory memory{std::make_unique<ScriptedEvents>(&news, &asked), clock};

  // One look: takes the events, then reads `pid` (kept from what `read`
  // gives when not known). What the look got, and whether it was read.
  std::pair<std::string, bool> look(std::uint32_t pid, const std::string& read, std::uint32_t owner = 1001) {
    memory.take();
    return ask(pid, read, owner);
  }
  std::pair<std::string, bool> ask(std::uint32_t pid, const std::string& read, std::uint32_t owner = 1001) {
    auto found = memory.find(pid);
    if (found.exe && found.exe->link) return {*found.exe->link, false};
    memory.keep(pid, found.ticket, owner, {read, disk_stamp(0, 7), std::nullopt});
    return {read, true};
  }
};

TEST(ExeMemory, AnAnswerServesOnlyLooksAfterTheEventsSinceItWereTaken) {
  MemoryFixture f;
  EXPECT_EQ(f.look(10, "/usr/bin/sleep"), std::pair(std::string("/usr/bin/sleep"), true));
  // The same look asks again: what it read is not vouched for yet.
  EXPECT_TRUE(f.ask(10, "/usr/bin/sleep").second);
  // The next look, with no event for it: known.
  EXPECT_EQ(f.look(10, "/usr/bin/yes"), std::pair(std::string("/usr/bin/sleep"), false));
  // An event naming it (an exec, or a thread's end) between two looks.
  f.news.push_back(confirmed({99, 10}));
  EXPECT_EQ(f.look(10, "/usr/bin/yes"), std::pair(std::string("/usr/bin/yes"), true));
  EXPECT_EQ(f.look(10, "/bin/other"), std::pair(std::string("/usr/bin/yes"), false));
}

// A parent that ends hands its children to a reaper: what was kept of
// their place in the tree goes with it, what was kept of others stays.
TEST(ExeMemory, AChildsParentIsForgottenWhenTheParentEnds) {
  MemoryFixture f;
  const auto keep_parent = [&](std::uint32_t pid, std::uint32_t ppid) {
    const auto found = f.memory.find(pid);
    f.memory.keep(pid, found.ticket, 1001, {std::nullopt, std::nullopt, ExeMemory::Parent{ppid, 5, false}});
  };
  const auto parent_of = [&](std::uint32_t pid) -> std::optional<std::uint32_t> {
    const auto found = f.memory.find(pid);
    if (!found.exe || !found.exe->parent) return std::nullopt;
    return found.exe->parent->ppid;
  };
  f.memory.take();
  keep_parent(20, 10);
  keep_parent(21, 11);
  // The link read later stands beside the parent kept before.
  f.memory.take();
  f.ask(20, "/usr/bin/sleep");
  f.memory.take();
  EXPECT_EQ(parent_of(20), 10u);
  EXPECT_FALSE(f.ask(20, "/x").second);
  f.news.push_back(confirmed({10}));
  f.memory.take();
  EXPECT_EQ(parent_of(20), std::nullopt);
  EXPECT_TRUE(f.ask(20, "/x").second);
  EXPECT_EQ(parent_of(21), 11u);
}

TEST(ExeMemory, AnyDoubtForgetsEveryAnswer) {
  struct Case {
    const char* name;
    ExecNews news;
  };
  const std::vector<Case> cases{
      {"news lost", {{}, true, true, false, {}, false}},
      {"not confirmed", {{}, false, false, false, {}, false}},
      {"refused", {{}, false, false, true, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFixture f;
    f.look(10, "/usr/bin/sleep");
    f.look(11, "/usr/bin/sleep", 1002);
    ASSERT_FALSE(f.look(10, "/x").second);
    f.news.push_back(c.news);
    EXPECT_TRUE(f.look(10, "/usr/bin/yes").second);
    EXPECT_TRUE(f.ask(11, "/usr/bin/yes").second);
  }
}

// A subscription that failed (its confirmation lost under load, a
// receive error) is tried again after a wait that grows with each failure
// in a row, to a bound; one confirmed starts the count anew.
TEST(ExeMemory, AFailedSubscriptionIsTriedAgainLater) {
  MemoryFixture f;
  ExecNews failed;
  failed.failed = true;
  const std::vector<std::chrono::seconds> waits{ExeMemory::kRetryAfter, 2 * ExeMemory::kRetryAfter,
                                                4 * ExeMemory::kRetryAfter, 8 * ExeMemory::kRetryAfter,
                                                16 * ExeMemory::kRetryAfter, ExeMemory::kRetryAtMost,
                                                ExeMemory::kRetryAtMost};
  for (const auto wait : waits) {
    SCOPED_TRACE(wait.count());
    f.news.push_back(failed);
    f.memory.take();
    EXPECT_FALSE(f.memory.working());
    const int takes = f.asked.takes;
    // Not asked again before its time: each ask would subscribe anew.
    f.clock.t += wait - 1s;
    f.memory.take();
    EXPECT_EQ(f.asked.takes, takes);
    f.clock.t += 1s;
  }
  f.memory.take();
  EXPECT_TRUE(f.memory.working());
  f.look(10, "/usr/bin/sleep");
  EXPECT_FALSE(f.look(10, "/x").second);
  // Counted anew: the next failure waits the first wait.
  f.news.push_back(failed);
  f.memory.take();
  f.clock.t += ExeMemory::kRetryAfter;
  f.memory.take();
  EXPECT_TRUE(f.memory.working());
}

// Told of many more events than it served answers (a machine starting
// programs without pause while a child runs a few), or overrun between
// two takes, the memory rests and tries again later; told of as many
// while it serves enough, it stays.
TEST(ExeMemory, AMemoryThatDoesNotPayForItselfRests) {
  struct Case {
    const char* name;
    std::size_t answers;  // served between the two takes
    bool overran;         // the queue overran before the second
    bool rests;
  };
  const std::size_t told = 2 * ExeMemory::kToldAtLeast;
  const std::vector<Case> cases{
      {"few answers", told / ExeMemory::kToldPerAnswer - 1, false, true},
      {"enough answers", told / ExeMemory::kToldPerAnswer + 1, false, false},
      {"enough answers, the queue overran", told / ExeMemory::kToldPerAnswer + 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFixture f;
    f.memory.take();
    for (std::uint32_t pid = 1; pid <= c.answers; ++pid) f.ask(pid, "/usr/bin/sleep");
    f.memory.take();
    for (std::uint32_t pid = 1; pid <= c.answers; ++pid) ASSERT_FALSE(f.ask(pid, "/x").second);
    // Execs of processes the memory does not know: nothing it kept goes.
    std::vector<std::uint32_t> changed;
    for (std::uint32_t k = 0; k < told; ++k) {
      changed.push_back(100000 + k);
      changed.push_back(100000 + k);
    }
    f.news.push_back(confirmed(changed));
    f.news.back().lost = c.overran;
    f.memory.take();
    EXPECT_EQ(f.memory.working(), !c.rests);
    EXPECT_EQ(f.asked.rests, c.rests ? 1 : 0);
    EXPECT_EQ(f.ask(1, "/x").second, c.rests);
    if (!c.rests) continue;
    const int takes = f.asked.takes;
    f.clock.t += ExeMemory::kUnpaidRest - 1s;
    f.memory.take();
    EXPECT_EQ(f.asked.takes, takes);
    f.clock.t += 1s;
    f.memory.take();
    EXPECT_TRUE(f.memory.working());
  }
}

// While no scan reads through it, the memory stops taking events and
// keeps nothing; the next take takes them again.
TEST(ExeMemory, AtRestItKeepsNothingAndAsksNothing) {
  MemoryFixture f;
  f.look(10, "/usr/bin/sleep");
  ASSERT_FALSE(f.look(10, "/x").second);
  f.memory.rest();
  EXPECT_EQ(f.asked.rests, 1);
  EXPECT_FALSE(f.memory.working());
  EXPECT_EQ(f.memory.size(), 0u);
  EXPECT_TRUE(f.ask(10, "/usr/bin/yes").second);
  EXPECT_TRUE(f.look(10, "/usr/bin/yes").second);
  EXPECT_FALSE(f.look(10, "/x").second);
}

TEST(ExeMemory, WhatWasReadWhileTheEventsWereTakenIsNotKept) {
  MemoryFixture f;
  f.memory.take();
  const auto found = f.memory.find(10);
  ASSERT_FALSE(found.exe);
  // Another thread's look takes the events (one may have named 10) before
  // this read is stored.
  f.memory.take();
  f.memory.keep(10, found.ticket, 1001, {"/usr/bin/sleep", disk_stamp(0, 7), std::nullopt});
  EXPECT_TRUE(f.look(10, "/usr/bin/yes").second);
}

// The forks of every take since the last call, in order; not whole once
// any take may have missed some, until the next call.
TEST(ExeMemory, TheForksOfEveryTakeAreHandedOnWholeOnlyWhereNoneMayBeMissing) {
  MemoryFixture f;
  using Forks = std::vector<proc::Fork>;
  auto with = [](Forks forks, bool lost = false) { return ExecNews{{}, lost, true, false, std::move(forks), false}; };
  auto pairs = [](const ExeMemory::Forks& got) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& fork : got.forks) out.emplace_back(fork.child, fork.parent);
    return out;
  };
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Before the confirmation nothing is whole.
  f.memory.take();
  EXPECT_FALSE(f.memory.take_forks().whole);
  f.news = {with({{10, 1}}), with({{11, 10}})};
  f.memory.take();
  f.memory.take();
  auto got = f.memory.take_forks();
  EXPECT_TRUE(got.whole);
  EXPECT_EQ(pairs(got), (Pairs{{10, 1}, {11, 10}}));
  EXPECT_TRUE(f.memory.take_forks().forks.empty());
  // A take that lost news leaves nothing whole until the next call; so
  // does the rest an overrun sends the memory to, and the subscription's
  // first take after it.
  f.news = {with({{12, 11}}), with({{13, 12}}, true), with({{14, 13}})};
  for (int i = 0; i < 3; ++i) f.memory.take();
  got = f.memory.take_forks();
  EXPECT_FALSE(got.whole);
  f.clock.t += ExeMemory::kUnpaidRest;
  f.news = {with({{15, 14}}), with({{16, 15}})};
  f.memory.take();
  EXPECT_FALSE(f.memory.take_forks().whole);
  f.memory.take();
  got = f.memory.take_forks();
  EXPECT_TRUE(got.whole);
  EXPECT_EQ(pairs(got), (Pairs{{16, 15}}));
}

// While a rule wants the record of forks, a cache that does not pay, or
// whose queue overran, rests alone: the events are still taken, narrowed
// to the forks, and every fork is handed on, whole where none went
// missing; the rest and the resume are each told once.
TEST(ExeMemory, WhileARuleWantsTheForksOnlyTheCacheRests) {
  using Forks = std::vector<proc::Fork>;
  auto busy = [](bool overran) {
    ExecNews n = confirmed();
    for (std::uint32_t k = 0; k < 4 * ExeMemory::kToldAtLeast; ++k) n.changed.insert(n.changed.end(), {50000 + k, 50000 + k});
    n.lost = overran;
    n.forks = {{20, 10}};
    return n;
  };
  for (const bool overran : {false, true}) {
    SCOPED_TRACE(overran ? "the queue overran" : "it did not pay");
    MemoryFixture f;
    f.memory.want_forks();
    f.memory.take();
    f.memory.take();
    (void)f.memory.take_forks();
    f.news.push_back(busy(overran));
    f.memory.take();
    EXPECT_TRUE(f.memory.resting());
    EXPECT_FALSE(f.memory.working());
    EXPECT_TRUE(f.memory.listening());
    EXPECT_EQ(f.asked.rests, 0);
    EXPECT_EQ(f.asked.only_forks, std::vector<bool>{true});
    auto got = f.memory.take_forks();
    EXPECT_EQ(got.forks.size(), 1u);
    EXPECT_EQ(got.whole, !overran);
    EXPECT_TRUE(got.heard);
    // Resting, each take still takes the forks, and keeps no answer.
    const int takes = f.asked.takes;
    for (std::uint32_t k = 0; k < 3; ++k) {
      f.news.push_back(busy(false));
      f.news.back().forks = Forks{{30 + k, 20}};
      f.clock.t += 10s;
      f.look(40, "/usr/bin/sleep");
      EXPECT_TRUE(f.look(40, "/usr/bin/sleep").second);
    }
    EXPECT_GE(f.asked.takes, takes + 3);
    got = f.memory.take_forks();
    EXPECT_TRUE(got.whole);
    ASSERT_GE(got.forks.size(), 3u);
    EXPECT_EQ(got.forks[2].child, 32u);
    const auto told = f.memory.notes();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("rests for 60 s"), std::string::npos) << told[0];
    EXPECT_TRUE(f.memory.notes().empty());
    f.clock.t += ExeMemory::kUnpaidRest;
    f.memory.take();
    EXPECT_FALSE(f.memory.resting());
    EXPECT_EQ(f.asked.only_forks, (std::vector<bool>{true, false}));
    EXPECT_EQ(f.memory.notes(), std::vector<std::string>{"tavrind: the executable cache resumes"});
    f.look(41, "/usr/bin/sleep");
    EXPECT_FALSE(f.look(41, "/x").second);
    // Once no rule wants the forks, a cache that rests stops the events.
    f.memory.rest();
    const int rests = f.asked.rests;
    f.memory.take();
    f.memory.take();
    f.news.push_back(busy(false));
    f.memory.take();
    EXPECT_TRUE(f.memory.resting());
    EXPECT_EQ(f.asked.rests, rests + 1);
    EXPECT_FALSE(f.memory.listening());
  }
}

TEST(ExeMemory, AnAnswerIsReadAgainOnceItsTimeIsUp) {
  MemoryFixture f;
  f.look(10, "/usr/bin/sleep");
  f.clock.t += ExeMemory::kKeptFor - 1s;
  EXPECT_FALSE(f.look(10, "/usr/bin/yes").second);
  f.clock.t += 1s;
  EXPECT_EQ(f.look(10, "/usr/bin/yes"), std::pair(std::string("/usr/bin/yes"), true));
}

TEST(ExeMemory, OneOwnersLongLinksLeaveAnothersKept) {
  MemoryFixture f;
  const std::string long_link = "/home/c/" + std::string(4000, 'x');
  f.memory.take();
  std::uint32_t pid = 100;
  for (std::size_t spent = 0; spent < 2 * ExeMemory::kBytesPerOwner; spent += long_link.size()) f.ask(pid++, long_link);
  f.ask(50, "/usr/bin/sleep", 1002);
  f.memory.take();
  // The flood's first answers are kept, its last are not: its own cost.
  EXPECT_FALSE(f.ask(100, long_link).second);
  EXPECT_TRUE(f.ask(pid - 1, long_link).second);
  EXPECT_FALSE(f.ask(50, "/usr/bin/sleep", 1002).second);
}

TEST(ExeMemory, AnOwnerTheKernelDoesNotKeepIsReadEachTime) {
  MemoryFixture f;
  struct Case {
    const char* name;
    FileStamp stamp;
    bool kept;
  };
  FileStamp anon_root = disk_stamp(0, 7);
  anon_root.dev = makedev(0, 44);  // a tmpfs, an overlay or a server's mount
  FileStamp anon_child = anon_root;
  anon_child.uid = 1001;
  const std::vector<Case> cases{
      {"root's on a disk", disk_stamp(0, 7), true},
      {"unvouched", disk_stamp(proc::kUnvouchedUid, 7), false},
      {"root's on an anonymous device", anon_root, false},
      {"a child's on an anonymous device", anon_child, true},
  };
  std::uint32_t pid = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.memory.take();
    auto found = f.memory.find(pid);
    f.memory.keep(pid, found.ticket, 1001, {"/bin/x", c.stamp, std::nullopt});
    f.memory.take();
    found = f.memory.find(pid);
    ASSERT_TRUE(found.exe);
    EXPECT_EQ(found.exe->stamp.has_value(), c.kept);
    ++pid;
  }
}

// A pass's scans: the X servers are found without the memory; the sweep
// with a rule takes the events, once however many scans ask; a sweep with
// no rule has the memory rest.
TEST(ExeMemory, OnlyAScanThatReadsThroughItTakesTheEvents) {
  MemoryFixture f;
  char dir_template[] = "/tmp/tavrin-exe-memory-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path proc(dir_template);
  const testing::RecordingSignaller signaller;
  const policy::site_app::BrowserBinaries binaries({});
  const runtime::BlockedMap blocked{{1001, {"/usr/bin/yes"}}};
  {
    proc::ProcSnapshot snap(proc, &f.memory);
    EXPECT_TRUE(runtime::xorg_processes(snap).empty());
    EXPECT_EQ(f.asked.takes, 0);
    const runtime::SweepEnv env{.signaller = signaller, .binaries = binaries, .proc = proc, .snapshot = &snap};
    runtime::terminate_blocked_processes(blocked, {}, env);
    runtime::terminate_blocked_processes(blocked, {}, env);
    EXPECT_EQ(f.asked.takes, 1);
    EXPECT_TRUE(f.memory.working());
  }
  {
    proc::ProcSnapshot snap(proc, &f.memory);
    const runtime::SweepEnv env{.signaller = signaller, .binaries = binaries, .proc = proc, .snapshot = &snap};
    runtime::terminate_blocked_processes({}, {}, env);
    EXPECT_EQ(f.asked.takes, 1);
    EXPECT_EQ(f.asked.rests, 1);
    EXPECT_FALSE(f.memory.working());
  }
  std::filesystem::remove_all(proc);
}

// The kernel's own events, where this test runs as the kernel reports to.
bool kernel_reports_here() { return ::geteuid() == 0; }

// Runs `body` in a forked process; its exit code.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(RealExecEvents, TheKernelConfirmsAndNamesAProcessThatRunsAnotherProgram) {
  if (!kernel_reports_here()) GTEST_SKIP() << "the kernel's process events need root";
  proc::RealExecEvents events;
  auto news = events.take();
  if (news.refused) GTEST_SKIP() << "the kernel's process events are refused here";
  ASSERT_TRUE(news.confirmed);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[1]);
    char c;
    if (::read(pipefd[0], &c, 1) != 1) ::_exit(1);
    ::execl("/bin/true", "true", nullptr);
    ::_exit(127);
  }
  ::close(pipefd[0]);
  const auto stat = proc::read_stat(static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(stat && stat->start_time);
  bool forked = false;
  const auto saw_fork = [&](const ExecNews& n) {
    for (const auto& f : n.forks)
      if (f.child == static_cast<std::uint32_t>(pid) && f.parent == static_cast<std::uint32_t>(::getpid())) {
        forked = true;
        // Told no earlier than the child's start, as its stat line counts;
        // a second later only where the clocks are broken.
        EXPECT_GE(f.born, *stat->start_time);
        EXPECT_LT(f.born, *stat->start_time + static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
      }
  };
  saw_fork(events.take());
  ASSERT_EQ(::write(pipefd[1], "x", 1), 1);
  ::close(pipefd[1]);
  ::waitpid(pid, nullptr, 0);
  bool named = false;
  for (int i = 0; i < 100 && !named; ++i) {
    news = events.take();
    saw_fork(news);
    EXPECT_TRUE(news.confirmed);
    for (const auto p : news.changed) named = named || p == static_cast<std::uint32_t>(pid);
    if (!named) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(named);
  // Its fork was told with the parent it had then.
  EXPECT_TRUE(forked);
}

// Narrowed to the forks, the socket is told of a child's fork but not of
// its exec or end; widened again, of everything.
TEST(RealExecEvents, NarrowedToForksItIsToldOfForksAlone) {
  if (!kernel_reports_here()) GTEST_SKIP() << "the kernel's process events need root";
  proc::RealExecEvents events;
  if (const auto news = events.take(); news.refused) GTEST_SKIP() << "the kernel's process events are refused here";
  for (int i = 0; i < 100 && !events.take().confirmed; ++i) std::this_thread::sleep_for(10ms);
  for (const bool only : {true, false}) {
    SCOPED_TRACE(only ? "forks alone" : "everything");
    events.only_forks(only);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    bool forked = false, named = false;
    for (int i = 0; i < 200 && !(forked && (named || only)); ++i) {
      const auto news = events.take();
      ASSERT_TRUE(news.confirmed);
      for (const auto& f : news.forks) forked = forked || f.child == static_cast<std::uint32_t>(pid);
      for (const auto p : news.changed) named = named || p == static_cast<std::uint32_t>(pid);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(forked);
    EXPECT_EQ(named, !only);
  }
}

// In a pid namespace of its own the kernel reports nothing, though the
// socket hears what it tells other listeners, their confirmations among
// it: with the host's /proc and with one of the namespace's own (as the
// sandbox mounts it, where the process sees one pid of its own), another
// listener confirmed beside it confirms nothing here.
TEST(RealExecEvents, AProcessInAPidNamespaceOfItsOwnIsRefused) {
  if (!kernel_reports_here()) GTEST_SKIP() << "the kernel's process events need root";
  for (const bool own_proc : {false, true}) {
    SCOPED_TRACE(own_proc ? "its own /proc" : "the host's /proc");
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(heard[1]);
      if (::unshare(CLONE_NEWPID | (own_proc ? CLONE_NEWNS : 0)) != 0) ::_exit(77);
      ::_exit(in_child([&] {
        if (own_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
          return 77;
        proc::RealExecEvents events;
        auto news = events.take();
        char c = 'r';
        if (::write(ready[1], &c, 1) != 1 || ::read(heard[0], &c, 1) != 1) return 2;
        // The other listener's confirmation was sent to this socket too.
        news = events.take();
        return news.refused && !news.confirmed ? 0 : 1;
      }));
    }
    ::close(ready[1]);
    ::close(heard[0]);
    char c = 0;
    if (::read(ready[0], &c, 1) == 1) {
      proc::RealExecEvents other;
      bool confirmed = false;
      for (int i = 0; i < 100 && !confirmed; ++i) {
        const auto news = other.take();
        if (news.refused) break;
        confirmed = news.confirmed;
        if (!confirmed) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(confirmed);
      (void)!::write(heard[1], &c, 1);
    }
    ::close(ready[0]);
    ::close(heard[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (code == 77) GTEST_SKIP() << "no pid namespace here";
    EXPECT_EQ(code, 0);
  }
}

// The kernel's own threads are told from a process whose main thread has
// ended (both show no command line and no executable) by a flag of the
// stat line; read through a memory, the same.
TEST(RealExecEvents, AKernelThreadIsToldByItsStatLine) {
  const auto kthreadd = proc::read_stat(2);
  if (!kthreadd || kthreadd->ppid != 0) GTEST_SKIP() << "no kernel thread is shown here";
  EXPECT_TRUE(kthreadd->kernel_thread);
  const auto self = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(proc::read_stat(self));
  EXPECT_FALSE(proc::read_stat(self)->kernel_thread);
  ExeMemory memory(std::make_unique<proc::RealExecEvents>());
  for (int look = 0; look < 3; ++look) {
    proc::ProcSnapshot snap(proc::kProcRoot, &memory);
    snap.remember();
    const auto two = proc::read_parent(snap.root(), 2, 0);
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->kernel_thread);
    EXPECT_EQ(two->start_time, kthreadd->start_time);
    EXPECT_FALSE(proc::read_parent(snap.root(), self, 0)->kernel_thread);
  }
}

// Two snapshots of the real /proc in a row: the second knows the first's
// answer; once the process runs another program, the next reads it anew.
TEST(RealExecEvents, ASnapshotKnowsAnExecutableUntilItsProcessRunsAnother) {
  if (!kernel_reports_here()) GTEST_SKIP() << "the kernel's process events need root";
  ExeMemory memory(std::make_unique<proc::RealExecEvents>());
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[1]);
    ::dup2(pipefd[0], 0);
    ::execl("/bin/sh", "sh", "-c", "read x; exec /bin/sleep 30", nullptr);
    ::_exit(127);
  }
  ::close(pipefd[0]);
  const auto upid = static_cast<std::uint32_t>(pid);
  const auto link_now = [&] {
    proc::ProcSnapshot snap(proc::kProcRoot, &memory);
    snap.remember();
    proc::ProcId id;
    id.owner = 0;
    proc::read_exe_facts(snap.root(), upid, id);
    return id.exe;
  };
  const auto sh = std::filesystem::canonical("/bin/sh").string();
  for (int i = 0; i < 1000 && proc::read_exe_link(upid) != sh; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(link_now(), sh);
  if (!memory.working()) GTEST_SKIP() << "the kernel's process events are refused here";
  // Kept once the kernel has been heard from on every CPU that reports.
  for (int i = 0; i < 200 && memory.size() == 0; ++i) {
    EXPECT_EQ(link_now(), sh);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(memory.size(), 1u);
  ASSERT_EQ(::write(pipefd[1], "go\n", 3), 3);
  const auto sleep = std::filesystem::canonical("/bin/sleep").string();
  // The link names the new program while the exec is still under way, and
  // the kernel tells of the exec only as it ends: the process runs sleep
  // once it waits in sleep's own call. The bound only keeps a broken start
  // from hanging the test.
  const auto sleeping = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return (in >> call) && (call == SYS_clock_nanosleep || call == SYS_nanosleep) &&
           proc::read_exe_link(upid) == sleep;
  };
  bool ran = false;
  for (int i = 0; i < 6000 && !ran; ++i) {
    ran = sleeping();
    if (!ran) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ran);
  // The first look once it runs the other program reads that.
  EXPECT_EQ(link_now(), sleep);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(pipefd[1]);
}

}  // namespace
}  // namespace tavrind
