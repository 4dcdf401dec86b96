// Thread starts the system refuses: the work comes back unrun, the refusal
// is told once, and the process runner's programs still start and are
// reaped.
#include "tavrin/primitives/threads.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tavrin/sys/process.hpp"
#include "tavrin/sys/relay_real.hpp"

namespace tavrin::sys {
namespace threads = primitives::threads;
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

TEST(Threads, ARefusedStartHandsTheWorkBackUnrunAndIsToldOnce) {
  std::atomic<int> runs{0};
  auto work = [&runs] { ++runs; };
  const auto refused_before = threads::refused_starts();
  ::testing::internal::CaptureStderr();
  {
    const threads::RefuseStarts refuse;
    for (int i = 0; i < 3; ++i) {
      auto t = threads::start("test work", work);
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(runs.load(), i) << "a refused start runs nothing";
      t.error()();  // what came back is the work itself
    }
    EXPECT_FALSE(threads::start_detached("test work", work).has_value());
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(threads::refused_starts() - refused_before, 4u);
  // Told once for the outage, unless an earlier test's refusal was less
  // than the quiet time ago.
  EXPECT_LE(count_of(told, "could not be started"), 1u) << told;

  auto t = threads::start("test work", work);
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(runs.load(), 4);
}

bool is_zombie_or_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Threads, ProgramsStartedWhileThreadsAreRefusedRunAndAreReapedLater) {
  process::RealProcessRunner runner;
  process::Command quick;
  quick.program = "/bin/true";
  process::Command reader;
  reader.program = "/bin/sh";
  reader.args = {"-c", "read line"};
  reader.input = "one line\n";
  process::Command deaf;  // never reads: its input cannot all go in at once
  deaf.program = "/bin/sleep";
  deaf.args = {"100"};
  deaf.input = std::string(4 << 20, 'x');

  pid_t reaped_later = 0;
  {
    const threads::RefuseStarts refuse;
    auto started = runner.spawn_reaped(quick);
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    reaped_later = *started;

    // Input that fits the pipe is written at once.
    auto child = runner.spawn(reader);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    for (int i = 0; i < 1000 && (*child)->try_wait() == process::Child::State::Running; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ((*child)->try_wait(), process::Child::State::Exited);
    EXPECT_EQ((*child)->exit_status(), process::ExitStatus::exited(0));

    // Input that does not is a failed start, and nothing is left running.
    auto refused = runner.spawn(deaf);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (process::RunError{process::RunError::Step::Spawn, EAGAIN}));
  }
  for (int i = 0; i < 1000 && !is_zombie_or_gone(reaped_later); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(is_zombie_or_gone(reaped_later));
  // The next program the runner starts reaps the one left before it.
  ASSERT_TRUE(runner.run(quick).has_value());
  errno = 0;
  EXPECT_EQ(::waitpid(reaped_later, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A relay whose name no thread can look up fails this poll with an error
// of its own; the next poll looks it up.
TEST(Threads, ARelayNameNoThreadCanLookUpIsAFailedLookUp) {
  relay::real::NameResolver resolver([](const std::string&) -> std::expected<relay::real::NameResolver::Addresses,
                                                                             std::string> {
    return relay::real::NameResolver::Addresses{"192.0.2.1"};
  });
  const auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  {
    const threads::RefuseStarts refuse;
    const auto got = resolver.resolve("relay.test", deadline());
    ASSERT_TRUE(got.has_value()) << "answered at once, not at the deadline";
    ASSERT_FALSE(got->has_value());
    EXPECT_NE(got->error().find("failed to lookup address information"), std::string::npos) << got->error();
  }
  const auto again = resolver.resolve("relay.test", deadline());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, relay::real::NameResolver::Addresses{"192.0.2.1"});
}

}  // namespace
}  // namespace tavrin::sys
