/*
 * Drives cl::judge through a table of argument lists, each paired with a grammar and the verdict
 * and message it must produce. Each Case names its grammar, its arguments and the expected Verdict
 * and refusal text. The loop judges every case and checks both the verdict and the exact message,
 * so any wording change must be made here too. Three grammars cover valued options with a flag, a
 * single positional word, and up to two words of free text in which "--" matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/primitives/command_line.hpp"

namespace cl = tavrin::primitives::command_line;

namespace {

// Per the cases, a valued option takes the next argument whatever it looks like, even "-35" or
// "--popup". A flag takes nothing and may be repeated, but a valued option given twice is refused.
constexpr std::string_view kValued[] = {"--user", "--minutes"};
constexpr std::string_view kFlags[] = {"--popup"};
// The trailing count is how many plain words are allowed: 0 here, so "x" is an unexpected
// argument, 1 for kOneWord, 2 for kText. "prog" opens every refusal message.
constexpr cl::Grammar kOptions{"prog", "usage: prog\n", kValued, kFlags, 0};
constexpr cl::Grammar kOneWord{"prog", "usage: prog <id>\n", {}, {}, 1};
// The extra true is what lets "--" switch to text here: with kOptions a "--" is refused as an
// unknown option.
constexpr cl::Grammar kText{"prog", "usage: prog [title [detail]]\n", {}, {}, 2, true};

// The grammar is held by reference, which is sound because each one is a namespace-scope constant
// that outlives the table.
struct Case {
  const char* name;
  const cl::Grammar& grammar;
  std::vector<std::string> args;
  cl::Verdict verdict;
  std::string why;
};

TEST(CommandLine, TakesWhatTheGrammarNamesAndRefusesTheRest) {
  using V = cl::Verdict;
  // Help outranks refusals: "--help" after an unknown option and "-h" where a value would go both
  // give Help. Only after "--" in kText is "-h" plain text.
  const Case cases[] = {
      {"nothing", kOptions, {}, V::Run, ""},
      {"valued options in any order", kOptions, {"--minutes", "5", "--user", "ada"}, V::Run, ""},
      // The value is the next argument, whatever it is.
      {"a negative value", kOptions, {"--user", "ada", "--minutes", "-35"}, V::Run, ""},
      {"an option word as a value", kOptions, {"--user", "--popup"}, V::Run, ""},
      {"a valued option last", kOptions, {"--user"}, V::Run, ""},
      {"a flag", kOptions, {"--popup", "--popup"}, V::Run, ""},
      // Two values for one option: the program cannot tell which is meant.
      {"a valued option twice", kOptions, {"--minutes", "5", "--minutes", "6"}, V::Refused,
       "prog: option given twice: --minutes\n"},
      {"a valued option twice, apart", kOptions, {"--user", "ada", "--minutes", "5", "--user", "bo"}, V::Refused,
       "prog: option given twice: --user\n"},
      {"an unknown option", kOptions, {"--user", "ada", "--bogus"}, V::Refused, "prog: unknown option --bogus\n"},
      {"a single dash", kOptions, {"-"}, V::Refused, "prog: unknown option -\n"},
      {"an option glued to its value", kOptions, {"--user=ada"}, V::Refused, "prog: unknown option --user=ada\n"},
      {"a stray word", kOptions, {"--user", "ada", "x"}, V::Refused, "prog: unexpected argument x\n"},
      {"help after a refusable word", kOptions, {"--bogus", "--help"}, V::Help, ""},
      {"help as a value", kOptions, {"--user", "-h"}, V::Help, ""},
      {"one word", kOneWord, {"maths"}, V::Run, ""},
      {"a second word", kOneWord, {"maths", "extra"}, V::Refused, "prog: unexpected argument extra\n"},
      {"a dashed word as the word", kOneWord, {"-maths"}, V::Refused, "prog: unknown option -maths\n"},
      // Free text: dashed words are refused unless they follow "--".
      {"free text", kText, {"Title", "Some detail"}, V::Run, ""},
      {"free text with a dashed word", kText, {"--version"}, V::Refused, "prog: unknown option --version\n"},
      {"a dashed detail", kText, {"Title", "-x"}, V::Refused, "prog: unknown option -x\n"},
      {"dashed words after --", kText, {"--", "--bogus", "-x"}, V::Run, ""},
      {"a title, then dashed text after --", kText, {"Title", "--", "-x"}, V::Run, ""},
      {"a third word", kText, {"Title", "--", "-x", "--"}, V::Refused, "prog: unexpected argument --\n"},
      {"free text asking for help", kText, {"Title", "-h"}, V::Help, ""},
      {"help after -- is text", kText, {"--", "--help", "-h"}, V::Run, ""},
      {"-- ends nothing elsewhere", kOptions, {"--", "x"}, V::Refused, "prog: unknown option --\n"},
      // A refused word is shown escaped: one line, no terminal controls.
      {"a line break", kOneWord, {"a", "b\nc"}, V::Refused, "prog: unexpected argument b\\nc\n"},
      {"an escape sequence", kOptions, {"--\x1b[2Jx"}, V::Refused, "prog: unknown option --\\u{1b}[2Jx\n"},
      {"invalid UTF-8", kOptions, {"-\xff\xc3"}, V::Refused, "prog: unknown option -\\xff\\xc3\n"},
      {"a backslash and a tab", kOneWord, {"a", "\\\t"}, V::Refused, "prog: unexpected argument \\\\\\t\n"},
      {"a bidirectional override", kOneWord, {"a", "x\u202e"}, V::Refused, "prog: unexpected argument x\\u{202e}\n"},
      {"ordinary text unchanged", kOneWord, {"a", "Zoë"}, V::Refused, "prog: unexpected argument Zoë\n"},
  };
  for (const auto& c : cases) {
    // The arguments exclude the program name, since the first element is already an option or
    // word. The name in messages comes from the grammar.
    const auto j = cl::judge(c.args, c.grammar);
    // EXPECT rather than ASSERT, so every case runs and each failure is tagged with its case name.
    EXPECT_EQ(j.verdict, c.verdict) << c.name;
    EXPECT_EQ(j.why, c.why) << c.name;
  }
}

}  // namespace
