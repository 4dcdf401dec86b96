#pragma once
// A flatpak ref that is safe to hand to the flatpak command: an app id,
// optionally "/" and an arch, optionally "/" and a branch.

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::proto {

class FlatpakRef {
 public:
  // Nothing when the text is not a well-formed ref. No id segment may begin
  // with "-", so a ref can never be taken for a command-line option.
  static std::optional<FlatpakRef> parse(std::string_view text);

  // The text exactly as it came.
  const std::string& text() const { return text_; }
  std::string_view id() const;
  std::optional<std::string_view> arch() const;
  std::optional<std::string_view> branch() const;

  friend bool operator==(const FlatpakRef&, const FlatpakRef&) = default;

 private:
  explicit FlatpakRef(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

}  // namespace tavrin::proto
