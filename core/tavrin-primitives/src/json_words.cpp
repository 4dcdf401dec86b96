/*
 * Turns the reader's terse error messages into short plain phrases about what is wrong with a
 * file. Matching is by prefix and substring against the wording built in json.cpp and by the
 * library's parser. between pulls out quoted names, line and column, and kind_word names value
 * kinds. The two-argument form also sees the text, so it can tell empty or cut-off input apart
 * from other parse errors before falling back to the one-argument form.
 */
#include "tavrin/primitives/json_words.hpp"

#include <array>
#include <utility>

namespace tavrin::primitives::json {

namespace {

// The text between `open` and the next `close` after the start of `m`.
std::string_view between(std::string_view m, std::string_view open, std::string_view close) {
  auto start = m.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = m.find(close, start);
  if (end == std::string_view::npos) return {};
  return m.substr(start, end - start);
}

// "string \"x\"", "integer `5`", ... as the reader describes a value: its
// first word names the kind.
std::string_view kind_word(std::string_view described) {
  // Prefixes are tried in table order, so the whole words "integer", "floating" and "unit" come
  // before the single letters "i", "f" and "u" that begin number type names such as "u32".
  // Example: "a boolean" becomes "true or false", and "f64" becomes "a number".
  if (described.starts_with("a ")) described.remove_prefix(2);
  if (described.starts_with("an ")) described.remove_prefix(3);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kinds{{
      {"string", "text"},
      {"integer", "a number"},
      {"floating", "a fraction"},
      {"boolean", "true or false"},
      {"null", "null"},
      {"sequence", "a list"},
      {"map", "an object"},
      {"unit", "nothing"},
      {"struct", "an object"},
      {"u", "a number"},
      {"i", "a number"},
      {"f", "a number"},
  }};
  for (const auto& [word, kind] : kinds)
    if (described.starts_with(word)) return kind;
  return "something else";
}

}  // namespace

// Messages that match none of the patterns are returned as given.
std::string plain_problem(std::string_view m) {
  if (m.starts_with("invalid UTF-8")) return "it isn't plain text (it holds bytes that aren't UTF-8)";
  if (m.find("unexpected end of input") != std::string_view::npos) {
    if (m.find("line 1, column 1:") != std::string_view::npos) return "it is empty";
    return "it ends partway through, as if cut off";
  }
  if (m.starts_with("recursion limit")) return "it is nested too deeply";
  if (m.find("parse error") != std::string_view::npos || m.find("syntax error") != std::string_view::npos) {
    auto line = between(m, "at line ", ",");
    auto column = between(m, "column ", ":");
    if (!line.empty() && !column.empty())
      return "it isn't valid JSON (line " + std::string(line) + ", column " + std::string(column) + ")";
    return "it isn't valid JSON";
  }
  if (m.starts_with("missing field `")) return "\"" + std::string(between(m, "`", "`")) + "\" is missing";
  if (m.starts_with("duplicate field `")) return "\"" + std::string(between(m, "`", "`")) + "\" is given twice";
  if (m.starts_with("unknown variant `"))
    return "\"" + std::string(between(m, "`", "`")) + "\" isn't one of the words allowed there";
  // Example: "invalid type: string \"x\", expected a boolean" gives "\"x\" is text where true or
  // false belongs". "invalid type: integer `300`, expected u8" maps both kinds to "a number", so
  // it gives "300 is out of its range".
  if (m.starts_with("invalid type: ")) {
    auto rest = m.substr(14);
    auto comma = rest.find(", expected ");
    if (comma == std::string_view::npos) return "a value is of the wrong kind";
    const auto found = rest.substr(0, comma);
    const std::string belongs =
        std::string(kind_word(found)) + " where " + std::string(kind_word(rest.substr(comma + 11))) + " belongs";
    // The value itself, when the reader quoted it: text, or a number.
    if (kind_word(found) == kind_word(rest.substr(comma + 11))) {
      if (auto v = between(found, "`", "`"); !v.empty()) return std::string(v) + " is out of its range";
      return "a value is out of its range";
    }
    if (found.starts_with("string \"")) return std::string(found.substr(7)) + " is " + belongs;
    if (auto v = between(found, "`", "`"); !v.empty()) return std::string(v) + " is " + belongs;
    return "a value is " + belongs;
  }
  if (m.starts_with("invalid value: ")) return "a value is out of its range";
  if (m.starts_with("invalid length ")) return "a list holds the wrong number of values";
  return std::string(m);
}

std::string plain_problem(std::string_view reader_message, std::string_view text) {
  // Text made only of spaces, tabs and line breaks counts as empty, whatever the reader said.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "it is empty";
  // The reader stopped at the very end of the text: it was cut short,
  // whatever the reader expected there.
  auto line = between(reader_message, "at line ", ",");
  auto column = between(reader_message, "column ", ":");
  if (!line.empty() && !column.empty() && reader_message.find("parse error") != std::string_view::npos) {
    std::size_t lines = 1, last = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') {
        ++lines;
        last = i + 1;
      }
    const std::size_t end_column = text.size() - last + 1;
    if (!text.empty() && line == std::to_string(lines) && column == std::to_string(end_column))
      return "it ends partway through, as if cut off";
  }
  return plain_problem(reader_message);
}

}  // namespace tavrin::primitives::json
