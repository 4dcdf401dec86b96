#pragma once
// The daemon's side of pairing by invite: while an invite token is current
// it asks the pairing relays every few seconds for gift-wrapped pairing
// offers addressed to the device, and commits the first guardian whose
// offer carries the token. It is silent until a commit succeeds or is
// refused. Without a current token it never queries a relay.
//
// The listener shares no memory with the rest of the daemon: the token is
// read from its file on every cycle, and the files it writes are replaced
// whole by renames.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/transport/pair_offer.hpp"
#include "tavrin/transport/transport.hpp"
#include "tavrind/pairing/pair_commit.hpp"

namespace tavrind::pairing::pair_listener {

inline constexpr std::string_view kDefaultRelay = "wss://relay.damus.io";
inline constexpr std::chrono::seconds kPeriod{3};
inline constexpr std::chrono::seconds kRelayTimeout{8};
// An offer counts this long after its "ts".
inline constexpr std::uint64_t kOfferWindowSecs = 600;

// The pairing relays from a TAVRIN_PAIR_RELAYS value: its comma-separated
// pieces, trimmed, that begin with "wss://", in order; the default relay
// when the value is unset, not valid text or leaves nothing.
std::vector<std::string> pair_relays_from(std::optional<std::string_view> value);
// The same from the environment.
std::vector<std::string> pair_relays();

// Fills `out` from the random device, reading again after an interrupted
// read; an open or read failure, or its end before `out` is full, is the
// system error (EIO for a short device).
std::expected<void, std::error_code> draw_bytes(const std::filesystem::path& device, std::span<std::uint8_t> out);

// 32 bytes from the random device; none when it cannot be read in full.
std::optional<tavrin::crypto::Bytes32> draw_subject(const std::filesystem::path& device = "/dev/urandom");

// One pairing attempt over the offers of one fetch. An offer counts when
// its token is the current one and its "ts" lies in [now − 599, now]. The
// first counting offer fixes the guardian; a counting offer of another
// guardian ends the attempt (nobody can tell which one was invited). The
// relays are those of the guardian's first offer. Prints the outcome of a
// commit (pinned guardian, or the refusal) as one line to `log`.
std::optional<tavrin::primitives::PubKey> try_pair_once(const pairing::pair_commit::PinPaths& paths,
                                                         const tavrin::primitives::PubKey& device,
                                                         const std::vector<tavrin::transport::ReceivedPairOffer>& offers,
                                                         const tavrin::crypto::Bytes32& subject, std::uint64_t now,
                                                         std::ostream& log);

// What one listener runs on. The transport's relay port holds the pairing
// relays and the query time-out.
struct ListenerPorts {
  const tavrin::transport::TavrinTransport& transport;
  const tavrin::sys::Clock& clock;
  const tavrin::sys::process::ProcessRunner& runner;  // systemctl
  std::function<std::optional<tavrin::crypto::Bytes32>()> subject = [] { return draw_subject(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
  std::ostream& log;
  std::chrono::milliseconds period = kPeriod;
};

// One cycle: nothing without a current token; else fetch the offers from
// the gift wraps of the last 48 hours (phones back-date their wraps) and
// try them. The transport opens each wrap once over all the cycles it
// serves, so a flood of wraps costs time, not the offer. A failed query or
// random draw ends the cycle without a word.
std::optional<tavrin::primitives::PubKey> pair_cycle(const pairing::pair_commit::PinPaths& paths, ListenerPorts& ports);

// Sleeps a period, runs a cycle, until a pairing is made; then runs
// `systemctl try-restart tavrind.service` (awaited, outcome ignored) and
// returns the pinned guardian.
tavrin::primitives::PubKey run(const pairing::pair_commit::PinPaths& paths, ListenerPorts& ports);

}  // namespace tavrind::pairing::pair_listener
