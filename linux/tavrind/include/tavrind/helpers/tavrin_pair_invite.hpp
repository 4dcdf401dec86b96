#pragma once
// `tavrin-pair-invite`: mints a one-time pair token and prints the invite
// link "tavrin://pair?m=<device code>&t=<token>" for the guardian's phone.
// Standard output carries the link and nothing else.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "tavrind/pairing/pair_token.hpp"

namespace tavrind::helpers::tavrin_pair_invite {

namespace fs = std::filesystem;

// What --help prints.
inline constexpr std::string_view kUsage =
    "usage: tavrin-pair-invite  (prints a one-time pairing link for a phone to scan)\n";

struct Paths {
  fs::path device_pub = "/var/lib/tavrin/device.pub";
  fs::path token = fs::path(pairing::pair_token::kDefaultPath);
  fs::path urandom = "/dev/urandom";

  static Paths under(const fs::path& root);
};

std::string invite_link(std::string_view device_code, std::string_view token);

// The whole program at wall-clock `now`; returns the exit status.
int main(const Paths& paths, std::uint64_t now, std::ostream& out, std::ostream& err);

}  // namespace tavrind::helpers::tavrin_pair_invite
