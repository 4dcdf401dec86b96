#include "tavrin/transport/transport.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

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

namespace {

// The inner kinds some poll of the transport asks for; a wrap holding any
// other kind is remembered as holding nothing.
bool polled_kind(std::uint16_t k) {
  return k == kinds::kGrant || k == kinds::kClause || k == kinds::kUsageSync || k == kinds::kRelease ||
         k == kinds::kPairOffer;
}

// Failures found before any key agreement or decryption: the wrap is not
// one, is outside the time window, or its id or signature fail. They cost
// no budget and are not remembered (a genuine copy of the id may follow).
bool failed_cheaply(const Nip59Error& e) {
  using K = Nip59Error::Kind;
  return e.kind == K::NotGiftWrap || e.kind == K::Stale || e.kind == K::BadWrapSignature;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::expected<WrapPoll, RelayIoError> TavrinTransport::poll_wraps(std::uint64_t since, std::uint64_t now) const {
  using Resume = std::optional<std::uint64_t>;
  WrapPoll out;
  memory_.forget_before(now > kMaxWrapAge ? now - kMaxWrapAge : 0);
  const auto relays = relay_.relays();
  const auto resume_at = [&] {
    std::lock_guard g(resume_m_);
    return resume_;
  }();
  std::map<std::string, std::uint64_t> resume_next;
  std::size_t budget = kPollLimit;
  std::set<EventId> opened_now;  // opened by this poll, whichever sweep
  // One reading of each relay for the whole poll: remembered wraps come back
  // unchecked and without content, and a relay found forging is asked
  // nothing more.
  std::vector<sys::relay::RelayReading> readings(relays.size());
  for (auto& reading : readings) reading.known = [this](const EventId& id) { return memory_.recall(id).has_value(); };

  // One walk over the relays in order; returns how many wraps it had no
  // budget for, or the first relay error.
  auto sweep = [&](bool fair) -> std::expected<std::size_t, RelayIoError> {
    out.opened.clear();
    std::size_t deferred = 0;
    std::set<EventId> seen;  // first arrival wins, across relays and pages
    for (std::size_t r = 0; r < relays.size(); ++r) {
      // Each relay may open an even share of what is left, so a relay that
      // hands out endless fresh wraps cannot spend the others' part.
      const std::size_t left = relays.size() - r;
      const std::size_t share = fair ? (budget + left - 1) / left : budget;
      std::size_t opened_here = 0;
      std::set<EventId> looked;  // every id this relay gave, valid or not
      Resume newest_deferred;    // the newest wrap of this relay left unopened

      // Up to `pages` answers from `until` down (from the newest without
      // it). Yields where to go on when the pages ran out, none when the
      // relay had nothing more in the window.
      auto walk = [&](Resume until, std::size_t pages) -> std::expected<Resume, RelayIoError> {
        sys::relay::Filter filter;
        filter.kinds = {kinds::kGiftWrap};
        filter.p_tags = {machine_pubkey_};
        filter.since = since;
        filter.until = until;
        for (std::size_t page = 0; page < pages; ++page) {
          auto events = relay_.query_relay(relays[r], filter, readings[r]);
          ++out.stats.pages;
          if (!events) return std::unexpected(std::move(events.error()));
          if (events->empty()) return Resume{};
          bool fresh = false;
          std::uint64_t oldest = UINT64_MAX;
          for (auto& e : *events) {
            oldest = std::min(oldest, e.created_at);
            if (!looked.insert(e.id).second) continue;
            fresh = true;
            if (seen.contains(e.id)) continue;
            // An event that fails here takes no id: a genuine copy may follow.
            if (!filter.matches(e) || distance(now, e.created_at) > kMaxWrapAge) continue;
            if (auto known = memory_.recall(e.id)) {
              seen.insert(e.id);
              if (!opened_now.contains(e.id)) ++out.stats.remembered;
              if (known->opened) out.opened.push_back(std::move(*known->opened));
              continue;
            }
            if (opened_here >= share) {  // a later relay, or the next sweep, may open it
              ++deferred;
              if (!newest_deferred || e.created_at > *newest_deferred) newest_deferred = e.created_at;
              continue;
            }
            auto opened = nip59::unwrap_with_author(e, machine_secret_, now, kMaxWrapAge);
            if (!opened && failed_cheaply(opened.error())) continue;
            seen.insert(e.id);
            opened_now.insert(e.id);
            ++opened_here;
            ++out.stats.opened;
            WrapMemory::Outcome outcome;
            if (opened && polled_kind(opened->rumor.kind)) outcome.opened = std::move(*opened);
            memory_.remember(e.id, e.created_at, outcome);
            if (outcome.opened) out.opened.push_back(std::move(*outcome.opened));
          }
          // Ask again from the oldest second given: the relay may have cut
          // its answer inside that second. When only that second came back,
          // and nothing new with it, step past it (NIP-01 cannot page within
          // one second). Stop when nothing new came, or the window is covered.
          if (fresh) {
            filter.until = oldest;
          } else if (filter.until && oldest == *filter.until && oldest > since) {
            filter.until = oldest - 1;
          } else {
            return Resume{};
          }
        }
        return filter.until;
      };

      // The newest answers first. A relay holding more than one poll's pages
      // is walked on with half of them from where the last poll stopped
      // reading or opening, so every wrap in the window is reached within a
      // few polls.
      const auto it = resume_at.find(relays[r]);
      const Resume resume = it == resume_at.end() ? Resume{} : Resume{it->second};
      const std::size_t top_pages = resume ? kMaxPagesPerRelay / 2 : kMaxPagesPerRelay;
      auto top = walk(std::nullopt, top_pages);
      if (!top) return std::unexpected(std::move(top.error()));
      Resume next;
      if (*top && !resume) {
        next = *top;
      } else if (*top) {
        auto deep = walk(std::min(*resume, **top), kMaxPagesPerRelay - top_pages);
        if (!deep) return std::unexpected(std::move(deep.error()));
        next = *deep;
      }
      if (newest_deferred && (!next || *newest_deferred > *next)) next = newest_deferred;
      if (fair && next) resume_next[relays[r]] = *next;
      budget -= std::min(budget, opened_here);
    }
    return deferred;
  };

  auto deferred = sweep(true);
  if (!deferred) return std::unexpected(std::move(deferred.error()));
  {
    std::lock_guard g(resume_m_);
    resume_ = std::move(resume_next);
  }
  // Budget that the relays without a flood left unused goes to the wraps
  // waiting elsewhere, in relay order: a second walk opens them and answers
  // everything else from memory, so the answer keeps its order.
  if (*deferred > 0 && budget > 0) {
    deferred = sweep(false);
    if (!deferred) return std::unexpected(std::move(deferred.error()));
  }
  out.stats.deferred = *deferred;
  return out;
}

std::expected<InnerEvents, RelayIoError> TavrinTransport::poll_inner_kinds(std::span<const std::uint16_t> inner_kinds,
                                                                           std::uint64_t since,
                                                                           std::uint64_t now) const {
  auto polled = poll_wraps(since, now);
  if (!polled) return std::unexpected(std::move(polled.error()));
  InnerEvents out;
  for (auto& u : polled->opened) {
    if (std::find(inner_kinds.begin(), inner_kinds.end(), u.rumor.kind) == inner_kinds.end()) continue;
    auto event = std::move(u.rumor).into_signed_event();
    if (!event) continue;
    out.emplace_back(std::move(*event), u.author);
  }
  return out;
}

std::expected<InnerEvents, RelayIoError> TavrinTransport::poll_inner(std::uint16_t inner_kind, std::uint64_t since,
                                                                     std::uint64_t now) const {
  const std::uint16_t one[] = {inner_kind};
  return poll_inner_kinds(one, since, now);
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
  std::size_t taken = 0;
  for (const auto& e : *events) {
    // A relay may hand back anything: a list counts only when one of the
    // curators asked for signed it, and only such lists count towards the
    // limit.
    if (std::find(curators.begin(), curators.end(), e.pubkey) == curators.end()) continue;
    if (!crypto::event::is_genuine(e)) continue;
    if (taken++ == kPollLimit) break;
    auto list = curator::parse_curator_list(e);
    if (!list) continue;
    out.push_back(FetchedCuratorList{curator::list_id(e), std::move(*list), e.pubkey, e.created_at});
  }
  return out;
}

std::expected<std::vector<ReceivedPairOffer>, RelayIoError> TavrinTransport::poll_pair_offers(
    std::uint64_t since, std::uint64_t now) const {
  auto polled = poll_wraps(since, now);
  if (!polled) return std::unexpected(std::move(polled.error()));
  std::vector<ReceivedPairOffer> out;
  for (const auto& u : polled->opened) {
    if (u.rumor.kind != kinds::kPairOffer) continue;
    auto offer = pair_offer::parse_pair_offer(u.rumor.content);
    if (!offer) continue;
    out.push_back(ReceivedPairOffer{std::move(*offer), u.author});
  }
  return out;
}

}  // namespace tavrin::transport
