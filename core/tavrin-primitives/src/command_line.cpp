/*
 * Checks a program's arguments against a Grammar before the program runs. judge scans the
 * arguments once and returns Run, Help or Refused with a message. answer turns that verdict into
 * an exit status after writing the usage text, and arguments drops argv[0]. A --help or -h among
 * the options wins over any other problem. A valued option takes the next word as its value;
 * unknown dashed words and extra positionals are refused.
 */
#include "tavrin/primitives/command_line.hpp"

#include <algorithm>
#include <cstdio>

#include "tavrin/primitives/text.hpp"

namespace tavrin::primitives::command_line {

namespace {

bool listed(std::span<const std::string_view> names, std::string_view word) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

bool write_all(std::FILE* to, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), to) == text.size() && std::fflush(to) == 0;
}

}  // namespace

Judgement judge(std::span<const std::string> args, const Grammar& g) {
  auto options_end = args.end();
  // With the double-dash rule, words from the first "--" on are never options, so a -h after it is
  // not help.
  if (g.double_dash_ends_options) options_end = std::find(args.begin(), args.end(), std::string_view("--"));
  if (std::any_of(args.begin(), options_end, [](const std::string& a) { return a == "--help" || a == "-h"; }))
    return {Verdict::Help, {}};
  const auto refusal = [&g](std::string_view what, std::string_view word) {
    // The offending word is escaped because it came from the user and the message goes to a
    // terminal.
    return Judgement{Verdict::Refused,
                     std::string(g.program) + ": " + std::string(what) + text::escaped_for_terminal(word) + "\n"};
  };
  std::size_t words = 0;
  bool options = true;
  std::vector<std::string_view> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options && g.double_dash_ends_options && a == "--") {
      options = false;
    } else if (options && listed(g.valued, a)) {
      // Two values for one option: neither can be taken as meant.
      if (listed(given, a)) return refusal("option given twice: ", a);
      given.push_back(a);
      // Skips the option's value, so that word is judged neither as an option nor as a positional.
      ++i;
    } else if (options && listed(g.flags, a)) {
    } else if (options && a.starts_with('-')) {
      return refusal("unknown option ", a);
    } else if (++words > g.positionals) {
      return refusal("unexpected argument ", a);
    }
  }
  return {Verdict::Run, {}};
}

std::optional<int> answer(std::span<const std::string> args, const Grammar& g) {
  const Judgement j = judge(args, g);
  switch (j.verdict) {
    case Verdict::Run: return std::nullopt;
    // Help goes to stdout with exit 0, or exit 1 if the write or flush failed; refusals go to
    // stderr with exit 2.
    case Verdict::Help: return write_all(stdout, g.usage) ? 0 : 1;
    case Verdict::Refused:
      (void)write_all(stderr, j.why + std::string(g.usage));
      return 2;
  }
  return 2;
}

std::vector<std::string> arguments(int argc, char* const* argv) {
  // argv[0] is the program's name, so only the words after it are returned; an argc of 0 or 1
  // gives an empty list.
  if (argc <= 1 || argv == nullptr) return {};
  return {argv + 1, argv + argc};
}

}  // namespace tavrin::primitives::command_line
