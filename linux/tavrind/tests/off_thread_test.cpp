// Answers worked out off the caller's thread, kept in a memory per owner:
// what one owner asks never forgets another's answers, and the owners kept
// are bounded without losing one whose work is out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "tavrind/proc/off_thread.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
using Answers = OffThreadAnswers<std::string, int>;
using Memory = Answers::Memory;

// Answers come at once; the owner's waits never run out.
Answers::Limits limits(std::size_t kept, std::size_t owners) { return {10s, 8, 4, kept, owners}; }

// Work no thread can be started for is not run and holds nothing: it is no
// answer, counts against no bound, and the next ask runs it.
TEST(OffThreadAnswers, WorkWithoutAThreadIsNoAnswerAndIsAskedAgain) {
  Answers answers({10s, 1, 1, 16, 4});
  int runs = 0;
  {
    const tavrin::primitives::threads::RefuseStarts refuse;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answers.ask(7, "k", [&] { return ++runs; }, Memory::Reuse), std::nullopt);
    EXPECT_FALSE(answers.held(7, "k", 0ms));
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(answers.ask(7, "k", [&] { return ++runs; }, Memory::Reuse), 1);
}

// What each way of asking makes of the owner's memory, asked twice for one
// key: the work counts its runs, and answers with that count.
TEST(OffThreadAnswers, EachWayOfAskingKeepsAndReusesAsItSays) {
  struct Case {
    Memory memory;
    std::chrono::milliseconds brief;  // how long a brief answer stands
    int second;                       // the second ask's answer
    std::optional<int> last;
  };
  const Case cases[] = {
      {Memory::Reuse, 0ms, 1, 1},
      {Memory::Brief, 1h, 1, 1},
      {Memory::Brief, 0ms, 2, 2},
      {Memory::Refresh, 1h, 2, 2},
      {Memory::None, 1h, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.memory));
    auto l = limits(16, 4);
    l.brief = c.brief;
    Answers answers(l);
    int runs = 0;
    auto work = [&] { return [&] { return ++runs; }; };
    EXPECT_EQ(answers.ask(7, "k", work(), c.memory), 1);
    EXPECT_EQ(answers.ask(7, "k", work(), c.memory), c.second);
    EXPECT_TRUE(answers.settle(10s));
    EXPECT_EQ(answers.last(7, "k"), c.last);
    EXPECT_EQ(answers.last(8, "k"), std::nullopt) << "another owner's memory";
  }
}

// One owner keeps far more answers than it may: only its own are
// forgotten, and another owner's answer is reused without its work run.
TEST(OffThreadAnswers, OneOwnersFloodForgetsOnlyItsOwn) {
  constexpr std::size_t kKept = 8;
  Answers answers(limits(kKept, 4));
  answers.keep(2, "rule", 20);
  for (std::size_t i = 0; i < 10 * kKept; ++i) answers.keep(1, "script" + std::to_string(i), 1);
  EXPECT_EQ(answers.last(2, "rule"), 20);
  bool ran = false;
  EXPECT_EQ(answers.ask(2, "rule", [&] {
                              ran = true;
                              return 0;
                            }, Memory::Reuse), 20);
  EXPECT_FALSE(ran);
  EXPECT_EQ(answers.last(1, "script0"), std::nullopt) << "the owner's memory is bounded";
  EXPECT_EQ(answers.last(1, "script" + std::to_string(10 * kKept - 1)), 1);
  EXPECT_TRUE(answers.settle(10s));
}

// Past the owners kept, the owner asked of least lately is forgotten,
// except one whose work is out: its answer lands in its memory all the
// same.
TEST(OffThreadAnswers, PastTheOwnersKeptTheLeastLatelyAskedIsForgottenUnlessItsWorkIsOut) {
  Answers answers({0ms, 8, 4, 16, 3});
  std::promise<void> go;
  auto gone = go.get_future().share();
  answers.keep(1, "k", 10);
  EXPECT_EQ(answers.ask(1, "out", [gone] {
                              gone.wait();
                              return 11;
                            }, Memory::Refresh), std::nullopt);
  answers.keep(2, "k", 20);
  answers.keep(3, "k", 30);
  answers.keep(2, "k", 21);
  answers.keep(4, "k", 40);  // owner 1 is asked of least lately, but its work is out: 3 goes
  EXPECT_EQ(answers.last(1, "k"), 10);
  EXPECT_EQ(answers.last(2, "k"), 21);
  EXPECT_EQ(answers.last(3, "k"), std::nullopt);
  EXPECT_EQ(answers.last(4, "k"), 40);
  go.set_value();
  ASSERT_TRUE(answers.settle(10s));
  EXPECT_EQ(answers.last(1, "out"), 11);
  answers.keep(5, "k", 50);  // owner 1's work has landed: now it goes
  EXPECT_EQ(answers.last(1, "k"), std::nullopt);
  EXPECT_EQ(answers.last(2, "k"), 21);
}

}  // namespace
}  // namespace tavrind
