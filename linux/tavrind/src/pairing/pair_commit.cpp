/*
 * Completes a pairing from a guardian's offer on a computer with exactly one child. It builds the
 * pairing text from a connect link made of the guardian key and relays. It then records the new
 * subject in the child's limits, writes the pairing file and deletes the one-time token, in that
 * order. Any step's failure returns its message and skips the steps after it.
 */
#include "tavrind/pairing/pair_commit.hpp"

#include "tavrin/primitives/uri.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/pairing/pair_token.hpp"
#include "tavrind/pairing/pairing_setup.hpp"

namespace tavrind::pairing::pair_commit {

namespace fsutil = tavrin::sys::fsutil;
using tavrin::primitives::PubKey;

PinPaths PinPaths::production() {
  return PinPaths{"/var/lib/tavrin/pairing.json", std::string(policy::device_limits::kDefaultDir),
                  std::string(pairing::pair_token::kDefaultPath)};
}

std::string connect_link(const PubKey& guardian, const std::vector<std::string>& relays) {
  std::string link = "bunker://" + guardian.to_hex() + "?";
  for (const auto& r : relays) link += "relay=" + tavrin::primitives::uri::percent_encode_value(r) + "&";
  return link + "kind=tavrin";
}

std::expected<void, std::string> commit_pin(const PinPaths& paths, const PubKey& guardian,
                                            const std::vector<std::string>& relays, const PubKey& device,
                                            const tavrin::crypto::Bytes32& subject, std::uint64_t now) {
  // An offer does not say which child it is for, so only a computer with
  // exactly one child can be paired from one.
  const auto children = policy::device_limits::load_child_configs(paths.limits_dir);
  if (children.empty()) return std::unexpected("no child is set up on this computer yet");
  if (children.size() > 1) return std::unexpected("more than one child on this computer — pair from the app");
  const std::string& user = children.front().first;

  const PubKey subject_key = PubKey::from_bytes(subject);
  // The pairing text is built before anything is written, so an offer it rejects changes no file.
  auto json = pairing::pairing_setup::build_pairing_json(connect_link(guardian, relays), device, subject_key, now);
  if (!json) return std::unexpected("could not build the pairing from that offer");

  const std::string subject_hex = subject_key.to_hex();
  // The subject is stored in the child's limits before the pairing file is written; a failure here
  // leaves both the pairing file and the token unchanged.
  if (auto ok = policy::device_limits::set_child_subject(paths.limits_dir, user, subject_hex); !ok)
    return std::unexpected("could not link " + user + ": " + ok.error().to_string());

  // The pairing file gets mode 0644, while the token file is written 0600.
  if (auto ok = fsutil::replace_file(paths.pairing, *json, {.mode = 0644, .remove_tmp_on_failure = true}); !ok)
    return std::unexpected(ok.error().message());
  // The token is removed last. If removal fails, an error is returned even though the pairing file
  // is already written.
  if (auto ok = pairing::pair_token::consume(paths.token); !ok) return std::unexpected(ok.error().message());
  return {};
}

}  // namespace tavrind::pairing::pair_commit
