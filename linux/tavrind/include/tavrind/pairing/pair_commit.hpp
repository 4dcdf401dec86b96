#pragma once
// Making an accepted pairing offer real on disk: the computer's one child
// gets a fresh subject in its limits file, "pairing.json" is written from
// the guardian's connect link, and the invite token is used up, in that
// order. Takes no lock; the limits file and the pairing file are each
// replaced whole by a rename, so other readers never see half a file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"

namespace tavrind::pairing::pair_commit {

namespace fs = std::filesystem;

struct PinPaths {
  fs::path pairing;
  fs::path limits_dir;
  fs::path token;

  // "/var/lib/tavrin/pairing.json", "/etc/tavrin/limits.d",
  // "/var/lib/tavrin/pair-token.json"
  static PinPaths production();
};

// "bunker://{guardian hex}?relay=…&relay=…&kind=tavrin", each relay
// percent-encoded where it holds "%", "&", "#", a blank, a control or a
// non-ASCII byte (an ordinary URL goes in unchanged).
std::string connect_link(const tavrin::primitives::PubKey& guardian, const std::vector<std::string>& relays);

// Success, or the sentence the listener prints after "pairing offer refused
// — ". A refusal before the pairing file is written leaves the token in
// place; a failure writing it leaves the child's new subject.
std::expected<void, std::string> commit_pin(const PinPaths& paths, const tavrin::primitives::PubKey& guardian,
                                            const std::vector<std::string>& relays,
                                            const tavrin::primitives::PubKey& device,
                                            const tavrin::crypto::Bytes32& subject, std::uint64_t now);

}  // namespace tavrind::pairing::pair_commit
