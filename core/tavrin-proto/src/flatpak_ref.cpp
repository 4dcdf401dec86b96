/*
 * Checks a Flatpak ref of the form id, id/arch or id/arch/branch, and slices it into those parts.
 * parse allows only a narrow ASCII character set, refuses more than three slash-separated parts,
 * and keeps the text unchanged. The accessors find each part by the position of the slashes in
 * that kept text.
 */
#include "tavrin/proto/flatpak_ref.hpp"

#include <vector>

#include "tavrin/primitives/text.hpp"

namespace tavrin::proto {

namespace text = primitives::text;

namespace {

// Empty pieces are kept: "a//b" gives ["a","","b"], and a text with no separator gives one piece
// holding the whole text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::optional<FlatpakRef> FlatpakRef::parse(std::string_view t) {
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // A leading slash, a double slash or ".." anywhere is refused before the character check.
  if (t.find("..") != std::string_view::npos || t.find("//") != std::string_view::npos || t.front() == '/')
    return std::nullopt;
  for (char c : t)
    if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return std::nullopt;
  auto parts = split(t, '/');
  // At most id, arch and branch. For example, "org.App/x86_64/stable/extra" is refused.
  if (parts.size() > 3) return std::nullopt;
  for (auto seg : split(parts[0], '.')) {
    if (seg.empty()) return std::nullopt;
    // The ref goes on the flatpak command line: nothing in it may read as
    // an option.
    if (seg.front() == '-') return std::nullopt;
  }
  // Arch and branch allow only letters, digits, '-' and '_'. A '.' is allowed only in the id part.
  for (std::size_t i = 1; i < parts.size(); ++i)
    for (char c : parts[i])
      if (!text::is_ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  return FlatpakRef(std::string(t));
}

std::string_view FlatpakRef::id() const {
  std::string_view s = text_;
  return s.substr(0, s.find('/'));
}

std::optional<std::string_view> FlatpakRef::arch() const {
  std::string_view s = text_;
  auto a = s.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto rest = s.substr(a + 1);
  return rest.substr(0, rest.find('/'));
}

// Everything after the second slash. parse refuses a fourth part, so a parsed ref's branch holds
// no further slash.
std::optional<std::string_view> FlatpakRef::branch() const {
  std::string_view s = text_;
  auto a = s.find('/');
  if (a == std::string_view::npos) return std::nullopt;
  auto b = s.find('/', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return s.substr(b + 1);
}

}  // namespace tavrin::proto
