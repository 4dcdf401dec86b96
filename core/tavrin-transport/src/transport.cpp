#include "tavrin/transport/transport.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"

namespace tavrin::transport {

namespace kinds = primitives::kinds;

TavrinTransport::TavrinTransport(RelayTransport& relay, Entropy& entropy, const crypto::Bytes32& machine_secret,
                                 const PubKey& guardian)
    : relay_(relay), entropy_(entropy), machine_secret_(machine_secret), peer_(guardian) {
  auto pub = crypto::xonly_pubkey(machine_secret_);
  if (!pub) {
    std::fprintf(stderr, "valid machine secret: %s\n", std::string(crypto::to_string(pub.error())).c_str());
    std::fflush(stderr);
    std::_Exit(70);  // a broken invariant, as elsewhere in the system
  }
  machine_pubkey_ = PubKey::from_bytes(*pub);
}

TavrinTransport::~TavrinTransport() { crypto::wipe(machine_secret_); }

std::expected<std::vector<Unwrapped>, RelayIoError> TavrinTransport::open_wraps(std::uint64_t since,
                                                                                 std::uint64_t now) const {
  sys::relay::Filter filter;
  filter.kinds = {kinds::kGiftWrap};
  filter.p_tags = {machine_pubkey_};
  filter.since = since;
  auto events = relay_.query(filter);
  if (!events) return std::unexpected(std::move(events.error()));
  const std::size_t taken = std::min(events->size(), kPollLimit);
  std::vector<Unwrapped> out;
  for (std::size_t i = 0; i < taken; ++i) {
    auto opened = nip59::unwrap_with_author((*events)[i], machine_secret_, now, kMaxWrapAge);
    if (opened) out.push_back(std::move(*opened));
  }
  return out;
}

std::expected<InnerEvents, RelayIoError> TavrinTransport::poll_inner(std::uint16_t inner_kind, std::uint64_t since,
                                                                     std::uint64_t now) const {
  auto opened = open_wraps(since, now);
  if (!opened) return std::unexpected(std::move(opened.error()));
  InnerEvents out;
  for (auto& u : *opened) {
    if (u.rumor.kind != inner_kind) continue;
    auto event = std::move(u.rumor).into_signed_event();
    if (!event) continue;
    out.emplace_back(std::move(*event), u.author);
  }
  return out;
}

PublishOutcomes TavrinTransport::publish_rumor(const Rumor& rumor, std::uint64_t created_at) const {
  WrapParams params;
  entropy_.fill(params.ephemeral_secret);
  entropy_.fill(params.seal_nonce);
  entropy_.fill(params.wrap_nonce);
  params.seal_created_at = created_at;
  params.wrap_created_at = created_at;
  auto gift = nip59::wrap(rumor, machine_secret_, peer_, params);
  if (!gift) return {{kLocalName, PublishOutcome::failed(kWrapFailed)}};
  return relay_.publish(*gift);
}

PublishOutcomes TavrinTransport::submit_request(const Rumor& request, std::uint64_t created_at) const {
  return publish_rumor(request, created_at);
}
PublishOutcomes TavrinTransport::emit_audit(const Rumor& audit, std::uint64_t created_at) const {
  return publish_rumor(audit, created_at);
}
PublishOutcomes TavrinTransport::emit_status(const Rumor& status, std::uint64_t created_at) const {
  return publish_rumor(status, created_at);
}
std::expected<InnerEvents, RelayIoError> TavrinTransport::poll_grants(std::uint64_t since, std::uint64_t now) const {
  return poll_inner(kinds::kGrant, since, now);
}

std::expected<std::vector<FetchedCuratorList>, RelayIoError> TavrinTransport::poll_curator_lists(
    std::span<const PubKey> curators, std::optional<std::uint64_t> since) const {
  std::vector<FetchedCuratorList> out;
  // An empty author list would match every curator on the relays.
  if (curators.empty()) return out;
  sys::relay::Filter filter;
  filter.kinds = {kinds::kCuratorList};
  filter.authors.assign(curators.begin(), curators.end());
  filter.since = since;
  auto events = relay_.query(filter);
  if (!events) return std::unexpected(std::move(events.error()));
  for (const auto& e : *events) {
    // A relay may hand back anything: a list counts only when one of the
    // curators asked for signed it.
    if (std::find(curators.begin(), curators.end(), e.pubkey) == curators.end()) continue;
    if (!crypto::event::is_genuine(e)) continue;
    auto list = curator::parse_curator_list(e);
    if (!list) continue;
    out.push_back(FetchedCuratorList{curator::list_id(e), std::move(*list), e.pubkey, e.created_at});
  }
  return out;
}

std::expected<std::vector<ReceivedPairOffer>, RelayIoError> TavrinTransport::poll_pair_offers(
    std::uint64_t since, std::uint64_t now) const {
  auto opened = open_wraps(since, now);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<ReceivedPairOffer> out;
  for (const auto& u : *opened) {
    if (u.rumor.kind != kinds::kPairOffer) continue;
    auto offer = pair_offer::parse_pair_offer(u.rumor.content);
    if (!offer) continue;
    out.push_back(ReceivedPairOffer{std::move(*offer), u.author});
  }
  return out;
}

}  // namespace tavrin::transport
