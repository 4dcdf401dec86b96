#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"

namespace cl = tavrin::primitives::command_line;

namespace {

constexpr std::string_view kValued[] = {"--user", "--minutes"};
constexpr std::string_view kFlags[] = {"--popup"};
constexpr cl::Grammar kOptions{"prog", "usage: prog\n", kValued, kFlags, 0};
constexpr cl::Grammar kOneWord{"prog", "usage: prog <id>\n", {}, {}, 1};
constexpr cl::Grammar kText{"prog", "usage: prog [title [detail]]\n", {}, {}, cl::Grammar::kAny, true};

struct Case {
  const char* name;
  const cl::Grammar& grammar;
  std::vector<std::string> args;
  cl::Verdict verdict;
  std::string why;
};

TEST(CommandLine, TakesWhatTheGrammarNamesAndRefusesTheRest) {
  using V = cl::Verdict;
  const Case cases[] = {
      {"nothing", kOptions, {}, V::Run, ""},
      {"valued options in any order", kOptions, {"--minutes", "5", "--user", "ada"}, V::Run, ""},
      // The value is the next argument, whatever it is.
      {"a negative value", kOptions, {"--user", "ada", "--minutes", "-35"}, V::Run, ""},
      {"an option word as a value", kOptions, {"--user", "--popup"}, V::Run, ""},
      {"a valued option last", kOptions, {"--user"}, V::Run, ""},
      {"a flag", kOptions, {"--popup", "--popup"}, V::Run, ""},
      {"an unknown option", kOptions, {"--user", "ada", "--bogus"}, V::Refused, "prog: unknown option --bogus\n"},
      {"a single dash", kOptions, {"-"}, V::Refused, "prog: unknown option -\n"},
      {"an option glued to its value", kOptions, {"--user=ada"}, V::Refused, "prog: unknown option --user=ada\n"},
      {"a stray word", kOptions, {"--user", "ada", "x"}, V::Refused, "prog: unexpected argument x\n"},
      {"help after a refusable word", kOptions, {"--bogus", "--help"}, V::Help, ""},
      {"help as a value", kOptions, {"--user", "-h"}, V::Help, ""},
      {"one word", kOneWord, {"maths"}, V::Run, ""},
      {"a second word", kOneWord, {"maths", "extra"}, V::Refused, "prog: unexpected argument extra\n"},
      {"a dashed word as the word", kOneWord, {"-maths"}, V::Refused, "prog: unknown option -maths\n"},
      {"free text with dashes", kText, {"--bogus", "-x", "a", "b"}, V::Run, ""},
      {"free text asking for help", kText, {"Title", "-h"}, V::Help, ""},
  };
  for (const auto& c : cases) {
    const auto j = cl::judge(c.args, c.grammar);
    EXPECT_EQ(j.verdict, c.verdict) << c.name;
    EXPECT_EQ(j.why, c.why) << c.name;
  }
}

}  // namespace
