#include "tavrin/primitives/command_line.hpp"

#include <algorithm>
#include <cstdio>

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
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }))
    return {Verdict::Help, {}};
  std::size_t words = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (listed(g.valued, a)) {
      ++i;
    } else if (listed(g.flags, a)) {
    } else if (a.starts_with('-') && !g.dash_words_are_text) {
      return {Verdict::Refused, std::string(g.program) + ": unknown option " + a + "\n"};
    } else if (++words > g.positionals) {
      return {Verdict::Refused, std::string(g.program) + ": unexpected argument " + a + "\n"};
    }
  }
  return {Verdict::Run, {}};
}

std::optional<int> answer(std::span<const std::string> args, const Grammar& g) {
  const Judgement j = judge(args, g);
  switch (j.verdict) {
    case Verdict::Run: return std::nullopt;
    case Verdict::Help: return write_all(stdout, g.usage) ? 0 : 1;
    case Verdict::Refused:
      (void)write_all(stderr, j.why + std::string(g.usage));
      return 2;
  }
  return 2;
}

std::vector<std::string> arguments(int argc, char* const* argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return {argv + 1, argv + argc};
}

}  // namespace tavrin::primitives::command_line
