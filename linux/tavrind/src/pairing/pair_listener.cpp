/*
 * Waits for a guardian's pairing offer while a pairing token is live. run sleeps a period, then
 * pair_cycle polls the transport for offers reaching back the wrap window and draws a subject.
 * try_pair_once then picks the single author whose fresh offers carry the current token, and
 * commits the pin. On success the service is restarted and the guardian returned; otherwise run
 * loops forever. The relay list comes from an environment variable, and random bytes come from a
 * device file.
 */
#include "tavrind/pairing/pair_listener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/effects.hpp"
#include "tavrind/pairing/pair_token.hpp"

namespace tavrind::pairing::pair_listener {

namespace text = tavrin::primitives::text;
using tavrin::primitives::PubKey;
using tavrin::transport::ReceivedPairOffer;

std::vector<std::string> pair_relays_from(std::optional<std::string_view> value) {
  std::vector<std::string> out;
  if (value && text::is_valid_utf8(*value)) {
    std::string_view rest = *value;
    while (true) {
      const auto comma = rest.find(',');
      std::string_view piece = text::trim(rest.substr(0, comma));
      if (piece.starts_with("wss://")) out.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // When nothing usable was given, the default relay is used, so the list is never empty.
  if (out.empty()) out.emplace_back(kDefaultRelay);
  return out;
}

std::vector<std::string> pair_relays() {
  const char* v = std::getenv("TAVRIN_PAIR_RELAYS");
  return pair_relays_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

std::expected<void, std::error_code> draw_bytes(const std::filesystem::path& device, std::span<std::uint8_t> out) {
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::size_t got = 0;
  int failure = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before the buffer fills counts as EIO. The descriptor is closed on every path
      // after open.
      failure = n < 0 ? errno : EIO;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failure) return std::unexpected(std::error_code(failure, std::system_category()));
  return {};
}

std::optional<tavrin::crypto::Bytes32> draw_subject(const std::filesystem::path& device) {
  tavrin::crypto::Bytes32 out{};
  if (!draw_bytes(device, out)) return std::nullopt;
  return out;
}

std::optional<PubKey> try_pair_once(const pairing::pair_commit::PinPaths& paths, const PubKey& device,
                                    const std::vector<ReceivedPairOffer>& offers,
                                    const tavrin::crypto::Bytes32& subject, std::uint64_t now, std::ostream& log) {
  // With no live token, no offer can match, so nothing is done.
  const auto token = pairing::pair_token::current(paths.token, now);
  if (!token) return std::nullopt;

  std::optional<PubKey> guardian;
  for (const auto& o : offers) {
    // An offer from the future is not fresh, and checking ts <= now first keeps the unsigned
    // subtraction from wrapping.
    const bool fresh = o.offer.ts <= now && now - o.offer.ts < kOfferWindowSecs;
    if (!fresh || !tavrin::transport::pair_offer::token_matches(o.offer.token, *token)) continue;
    if (!guardian) guardian = o.author;
    else if (o.author != *guardian) return std::nullopt;
  }
  if (!guardian) return std::nullopt;

  std::vector<std::string> relays;
  // Relays come from the first offer by that author in list order, whether or not that offer was
  // the fresh one.
  for (const auto& o : offers)
    if (o.author == *guardian) {
      relays = o.offer.relays;
      break;
    }

  if (auto ok = pairing::pair_commit::commit_pin(paths, *guardian, relays, device, subject, now); !ok) {
    log << "tavrind: pairing offer refused — " << ok.error() << "\n" << std::flush;
    return std::nullopt;
  }
  // Only the first 8 hex characters of the guardian key are logged.
  log << "tavrind: paired by scan — pinned guardian " << guardian->to_hex().substr(0, 8) << "\n" << std::flush;
  return guardian;
}

std::optional<PubKey> pair_cycle(const pairing::pair_commit::PinPaths& paths, ListenerPorts& ports) {
  const std::uint64_t now = ports.clock.now_utc();
  // The token is checked before polling, so without a live token the transport is never asked.
  if (!pairing::pair_token::current(paths.token, now)) return std::nullopt;
  // Phones back-date their gift wraps by up to the wrap window (the offer's
  // own "ts" must still be recent): the query reaches back that far.
  constexpr std::uint64_t kWindow = tavrin::transport::TavrinTransport::kMaxWrapAge;
  // This avoids unsigned underflow: when now is smaller than the window, the query starts at 0.
  const std::uint64_t since = now >= kWindow ? now - kWindow : 0;
  auto offers = ports.transport.poll_pair_offers(since, now);
  if (!offers || offers->empty()) return std::nullopt;
  // A subject is drawn only once there are offers to consider.
  auto subject = ports.subject();
  if (!subject) return std::nullopt;
  return try_pair_once(paths, ports.transport.machine_pubkey(), *offers, *subject, now, ports.log);
}

PubKey run(const pairing::pair_commit::PinPaths& paths, ListenerPorts& ports) {
  while (true) {
    // The sleep comes before each cycle, including the first.
    if (ports.sleep) ports.sleep(ports.period);
    else std::this_thread::sleep_for(ports.period);
    if (auto guardian = pair_cycle(paths, ports)) {
      // The restart's result is ignored; the guardian is returned either way.
      tavrin::sys::effects::run_ignored(ports.runner, "systemctl", {"try-restart", "tavrind.service"});
      return *guardian;
    }
  }
}

}  // namespace tavrind::pairing::pair_listener
