#pragma once
// What each installed program takes on its command line, and the check every
// one of them makes first, before it reads a file, opens a display or joins
// a bus: "--help" or "-h" prints the usage on standard output and ends with
// 0; anything the program does not take prints the refusal and the usage on
// standard error and ends with 2.

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::primitives::command_line {

struct Grammar {
  // "{program}: ..." in a refusal.
  std::string_view program;
  // The usage lines, each ending with a line break.
  std::string_view usage;
  // Options followed by a value: the argument right after, whatever it is
  // (so "--minutes -35" is one option and its value).
  std::span<const std::string_view> valued = {};
  // Options that stand alone.
  std::span<const std::string_view> flags = {};
  // The most words that are not options.
  std::size_t positionals = 0;
  // Whether "--" ends the options: every word after it is a positional
  // word, a dashed one or "--help" too (the lock panel's title and detail
  // are free text). The programs that read their positional words
  // themselves skip that first "--".
  bool double_dash_ends_options = false;

  static constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();
};

enum class Verdict { Run, Help, Refused };

struct Judgement {
  Verdict verdict = Verdict::Run;
  // Refused: the one line that says why, with its line break.
  std::string why;
};

// "--help" or "-h" anywhere (before a "--" that ends the options) wins;
// otherwise the first word the grammar does not take, or an option with a
// value given a second time, refuses the whole line. The refusal names that word escaped for a terminal, since it may
// hold line breaks or escape sequences. An option that wants a value and
// comes last is not refused here: the program names what is missing itself.
Judgement judge(std::span<const std::string> args, const Grammar& grammar);

// judge(), and its answer written out: none when the program should run,
// else the exit status (0 after the usage on standard output, 2 after the
// refusal and the usage on standard error; 1 when standard output could not
// take the usage).
std::optional<int> answer(std::span<const std::string> args, const Grammar& grammar);

// The arguments after the program name.
std::vector<std::string> arguments(int argc, char* const* argv);

}  // namespace tavrin::primitives::command_line
