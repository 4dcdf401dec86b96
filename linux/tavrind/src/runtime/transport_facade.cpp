/*
 * Publishes rumors from this machine to its peer over relays and polls for the peer's inner events
 * and curator lists. Each publish puts the marker tag ahead of the caller's tags and reduces the
 * per-relay outcomes to one RequestSent. The four guardian kinds are fetched together in one query
 * per (since, now) window. They are then handed out kind by kind from a cache guarded by poll_m_,
 * so the per-kind poll wrappers share a fetch. Curator lists come back reduced to the newest one
 * per author and list id.
 */
#include "tavrind/runtime/transport_facade.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

#include "tavrin/primitives/kinds.hpp"

namespace tavrind::runtime {

namespace kinds = tavrin::primitives::kinds;
using tavrin::primitives::NostrEvent;
using tavrin::primitives::PubKey;
using tavrin::transport::FetchedCuratorList;
using tavrin::transport::InnerEvents;

RealTransportFacade::RealTransportFacade(const tavrin::crypto::Bytes32& machine_secret, const PubKey& peer,
                                         std::vector<std::string> relays, tavrin::sys::relay::TrustSet trust)
    : RealTransportFacade(machine_secret, peer,
                          std::make_unique<tavrin::sys::relay::RealRelayTransport>(std::move(relays), kRelayTimeout,
                                                                                   std::move(trust)),
                          std::make_unique<tavrin::transport::RealEntropy>()) {}

// transport_ is given references to *relay_ and *entropy_, so the relay and entropy must outlive
// it; the facade owns them.
RealTransportFacade::RealTransportFacade(const tavrin::crypto::Bytes32& machine_secret, const PubKey& peer,
                                         std::unique_ptr<tavrin::sys::relay::RelayTransport> relay,
                                         std::unique_ptr<tavrin::transport::Entropy> entropy,
                                         const tavrin::transport::CpuClock& cpu)
    : relay_(std::move(relay)),
      entropy_(std::move(entropy)),
      peer_(peer),
      transport_(*relay_, *entropy_, machine_secret, peer, {}, cpu) {}

tavrin::spine::RequestSent RealTransportFacade::publish(std::uint16_t kind, tavrin::primitives::Tags extra,
                                                        std::string content, std::uint64_t created_at) {
  using tavrin::spine::RequestSent;
  tavrin::transport::Rumor rumor;
  rumor.pubkey = transport_.machine_pubkey();
  rumor.created_at = created_at;
  rumor.kind = kind;
  rumor.tags.push_back(kinds::marker_tag());
  for (auto& t : extra) rumor.tags.push_back(std::move(t));
  rumor.content = std::move(content);
  // A lost publication is not retried; only a request, which waits for an
  // answer, tells its sender how the relays took it.
  const auto outcomes = transport_.publish_rumor(rumor, created_at);
  // A lone outcome named kLocalName is reported as NotMade. Otherwise one relay that sent is
  // enough for Sent, and an empty outcome list gives NoRelayTook.
  if (outcomes.size() == 1 && outcomes[0].first == tavrin::transport::TavrinTransport::kLocalName)
    return RequestSent::NotMade;
  const bool taken = std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.second.is_sent(); });
  return taken ? RequestSent::Sent : RequestSent::NoRelayTook;
}

tavrin::spine::RequestSent RealTransportFacade::publish_request(std::string_view payload_json,
                                                                std::uint64_t created_at) {
  return publish(kinds::kRequest, {}, std::string(payload_json), created_at);
}
void RealTransportFacade::emit_audit(const tavrin::primitives::Tags& tags, std::uint64_t created_at) {
  (void)publish(kinds::kAudit, tags, std::string(), created_at);
}
void RealTransportFacade::publish_status(std::string_view payload_json, std::uint64_t created_at) {
  (void)publish(kinds::kStatus, {}, std::string(payload_json), created_at);
}

InnerEvents RealTransportFacade::poll(std::uint16_t kind, std::uint64_t since, std::uint64_t now) {
  static constexpr std::uint16_t kGuardianKinds[] = {kinds::kRelease, kinds::kClause, kinds::kUsageSync,
                                                     kinds::kGrant};
  std::lock_guard g(poll_m_);
  // The cache is refetched when nothing is cached, when the window changed, or when this kind was
  // already served in it. For example, poll_grants(s, n) then poll_clauses(s, n) share one fetch,
  // but a second poll_grants(s, n) queries again and restarts the served set. A failed fetch
  // caches an empty list, so the other kinds in that window see nothing rather than retrying.
  if (!shared_ || shared_->since != since || shared_->now != now || shared_->served.contains(kind)) {
    auto got = transport_.poll_inner_kinds(kGuardianKinds, since, now);
    shared_ = SharedPoll{since, now, got ? std::move(*got) : InnerEvents{}, {}};
  }
  shared_->served.insert(kind);
  InnerEvents out;
  for (const auto& e : shared_->events)
    if (e.first.kind == kind) out.push_back(e);
  // Once every guardian kind has been served, the events are dropped. served stays full, so the
  // next poll of any kind refetches.
  if (shared_->served.size() == std::size(kGuardianKinds)) shared_->events.clear();
  return out;
}
InnerEvents RealTransportFacade::poll_grants(std::uint64_t since, std::uint64_t now) {
  return poll(kinds::kGrant, since, now);
}
InnerEvents RealTransportFacade::poll_clauses(std::uint64_t since, std::uint64_t now) {
  return poll(kinds::kClause, since, now);
}
InnerEvents RealTransportFacade::poll_usage_syncs(std::uint64_t since, std::uint64_t now) {
  return poll(kinds::kUsageSync, since, now);
}
InnerEvents RealTransportFacade::poll_releases(std::uint64_t since, std::uint64_t now) {
  return poll(kinds::kRelease, since, now);
}

std::vector<FetchedCuratorList> RealTransportFacade::poll_curator_lists(const std::vector<PubKey>& curators,
                                                                      std::uint64_t since) {
  // No curators means no query is made; a failed query also yields an empty list.
  if (curators.empty()) return {};
  auto got = transport_.poll_curator_lists(curators, since);
  if (!got) return {};
  return newest_curator_lists(std::move(*got));
}

// Keeps one list per author hex and list id and replaces it only with a strictly newer created_at,
// so among equal timestamps the first one seen wins. The result is in key order (author hex, then
// list id), not in input order.
std::vector<FetchedCuratorList> newest_curator_lists(std::vector<FetchedCuratorList> lists) {
  std::map<std::pair<std::string, std::string>, FetchedCuratorList> newest;
  for (auto& l : lists) {
    auto key = std::pair{l.author.to_hex(), l.list_id};
    auto it = newest.find(key);
    if (it == newest.end())
      newest.emplace(std::move(key), std::move(l));
    else if (l.created_at > it->second.created_at)
      it->second = std::move(l);
  }
  std::vector<FetchedCuratorList> out;
  out.reserve(newest.size());
  for (auto& [k, v] : newest) out.push_back(std::move(v));
  return out;
}

}  // namespace tavrind::runtime
