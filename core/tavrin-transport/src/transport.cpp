#include "tavrin/transport/transport.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"

namespace tavrin::transport {

namespace kinds = primitives::kinds;

TavrinTransport::TavrinTransport(RelayTransport& relay, Entropy& entropy, const crypto::Bytes32& machine_secret,
                                 const PubKey& guardian, WrapMemory::Limits memory_limits, const CpuClock& cpu)
    : relay_(relay),
      entropy_(entropy),
      cpu_(cpu),
      machine_secret_(machine_secret),
      peer_(guardian),
      memory_(memory_limits),
      passed_(memory_limits) {
  std::random_device rd;
  for (auto& b : relay_key_) b = static_cast<std::uint8_t>(rd());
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

using Clock = std::chrono::steady_clock;
using walk::Spent;

}  // namespace

std::expected<WrapPoll, RelayIoError> TavrinTransport::poll_wraps(std::uint64_t since, std::uint64_t now,
                                                                  WrapInterest interest) const {
  memory_.forget_before(now > kMaxWrapAge ? now - kMaxWrapAge : 0);
  passed_.forget_before(now > kMaxWrapAge ? now - kMaxWrapAge : 0);
  const std::uint64_t latest = now + kMaxWrapAge;
  const auto relays = relay_.relays();
  auto walks = [&] {
    std::lock_guard g(walks_m_);
    return walks_;
  }();
  walk::PollShared poll;
  poll.since = since;
  poll.now = now;
  poll.latest = latest;
  poll.max_age = kMaxWrapAge;
  poll.interest = interest;
  poll.guardian = peer_;
  poll.machine = machine_pubkey_;
  poll.machine_secret = &machine_secret_;
  poll.relay_key = &relay_key_;
  poll.relay = &relay_;
  poll.cpu = &cpu_;
  poll.memory = &memory_;
  poll.passed = &passed_;
  Spent budget = kPollOpening;
  using End = walk::End;
  using Mark = walk::Mark;

  // What each relay left for the budget that others did not use.
  struct Left {
    std::optional<Mark> go_on;  // where its wraps not yet opened may wait
    std::size_t pages = 0;
    std::size_t reread = 0;
    Clock::duration time{};
  };
  std::vector<Left> left(relays.size());

  for (std::size_t r = 0; r < relays.size(); ++r) {
    const std::string& url = relays[r];
    // Each relay may spend an even share of what is left, so a relay that
    // hands out endless fresh wraps cannot spend the others' part.
    const Spent share = budget / static_cast<long>(relays.size() - r);
    if (share <= Spent::zero()) continue;  // its walk stays where it was
    const Spent first_share = share / 2;
    walk::RelayMarks& back = walks[url];
    const auto started = relay_.clock_now();
    const auto deadline = started + kRelayTimeBudget;
    std::size_t pages = kMaxPagesPerRelay;
    // Less a share for what else answers bring: their ends, notices.
    const std::size_t reread_whole = kMaxRereadBytes - kMaxRereadBytes / 100;
    std::size_t reread = reread_whole;
    Spent opened{};
    bool timed_out = false;
    auto run = [&](const Mark& from, std::size_t max_pages, Spent cap, std::uint64_t floor = 0,
                   bool skip = false) -> std::expected<End, RelayIoError> {
      auto w = walk::RelayWalk(poll, url, back, {from, max_pages, cap, deadline, floor, skip, true, &reread, kMaxRereadBytes / 2, reread_whole})
                   .run();
      if (w) {
        pages -= w->pages;
        opened += w->spent;
        timed_out = timed_out || w->timed_out;
      }
      return w;
    };
    auto unfinished = [](const End& w) { return w.resume.until ? std::optional(w.resume) : std::nullopt; };

    // Below the reach of the walk from the newest, a sweep goes on from
    // poll to poll, as deep again as a poll's pages go, then starts again
    // there: the walk going on comes round only after the whole window, and
    // may be held for many polls by wraps it must open again (the oldest,
    // which a full memory forgets first), while a message dated near now
    // waits just below that reach. The sweep stops above the walk going on
    // (`floor`: its mark's second is that walk's to read).
    auto sweep = [&](std::size_t max_pages, Spent cap) -> std::expected<void, RelayIoError> {
      // A walk going on above the newest's reach (ahead of now) is no floor.
      const bool above = back.going_on.until && back.under_newest.until &&
                         *back.going_on.until > *back.under_newest.until;
      const std::uint64_t floor = back.going_on.until && !above ? *back.going_on.until + 1 : since;
      auto inside = [&](const Mark& m) { return m.until && *m.until >= floor; };
      const bool going_on = inside(back.sweep) && back.swept < kMaxPagesPerRelay &&
                            (!back.under_newest.until || *back.sweep.until < *back.under_newest.until);
      if (!going_on) {
        back.swept = 0;
        back.sweep = inside(back.under_newest) ? back.under_newest : Mark{};
      }
      if (max_pages == 0 || (back.sweep.until && *back.sweep.until < floor)) return {};
      auto w = run(back.sweep, max_pages, cap, floor, true);
      if (!w) return std::unexpected(std::move(w.error()));
      back.swept += w->pages;
      back.sweep = w->resume;
      return {};
    };

    std::optional<Mark> go_on;
    if (back.going_on.until && back.going_on_first) {
      auto b = run(back.going_on, pages / 2, first_share);
      if (!b) return std::unexpected(std::move(b.error()));
      back.going_on = b->resume;
      go_on = unfinished(*b);
      // The newest were read last poll; this one sweeps below them.
      if (!timed_out)
        if (auto s = sweep(pages, share - opened); !s) return std::unexpected(std::move(s.error()));
    } else {
      auto t = run(Mark{}, pages / 2, first_share);
      if (!t) return std::unexpected(std::move(t.error()));
      back.under_newest = t->timed_out ? Mark{} : t->resume;
      if (!t->timed_out && !t->resume.until && !t->skipped) {
        back.going_on = Mark{};  // this poll met every wrap the relay holds in the window
      } else if (timed_out) {
        // A relay that cannot send one whole answer in time is walked on
        // from where the cut answer stopped.
        if (!back.going_on.until) back.going_on = t->resume;
      } else {
        // Going on from the top, the walk starts where the newest stopped.
        // Its half of the budget; what the newest left is the sweep's.
        // From the top when the newest left what is dated ahead to it.
        const Mark top = t->skipped ? Mark{latest, {}, false, {}} : t->resume;
        auto b = run(back.going_on.until ? back.going_on : top, pages, share - first_share);
        if (!b) return std::unexpected(std::move(b.error()));
        back.going_on = b->resume;
        go_on = unfinished(*b);
        // Pages the walk going on could not use sweep on; one is left for
        // the wraps it still has to open.
        const std::size_t spare = go_on ? 1 : 0;
        if (!timed_out && pages > spare && back.under_newest.until)
          if (auto s = sweep(pages - spare, share - std::min(share, opened)); !s)
            return std::unexpected(std::move(s.error()));
      }
    }
    back.going_on_first = !back.going_on_first;
    budget -= std::min(budget, opened);
    if (!timed_out)
      left[r] = Left{std::move(go_on), pages, reread, kRelayTimeBudget - (relay_.clock_now() - started)};
  }

  // Budget that the relays without a flood left unused goes to the wraps
  // waiting elsewhere, in relay order, from where each relay's walk stopped.
  for (std::size_t r = 0; r < relays.size() && budget > Spent::zero() && !poll.deferred.empty(); ++r) {
    if (!left[r].go_on || left[r].time <= Clock::duration::zero()) continue;
    auto& marks = walks[relays[r]];
    auto w = walk::RelayWalk(poll, relays[r], marks,
                             {*left[r].go_on, left[r].pages, budget, relay_.clock_now() + left[r].time, 0, false,
                              false, &left[r].reread})
                 .run();
    if (!w) return std::unexpected(std::move(w.error()));
    marks.going_on = std::move(w->resume);
    budget -= std::min(budget, w->spent);
  }

  for (const auto& url : relays) {
    walks[url].waiting = poll.oldest_left(url);
  }
  {
    std::lock_guard g(walks_m_);
    walks_ = std::move(walks);
  }
  // A message met before comes with every poll while it is remembered,
  // however far the walks are from where it lies on the relays: whoever
  // takes it may have failed to act on it last time.
  for (auto& [id, u] : memory_.kept_since(std::max(since, now > kMaxWrapAge ? now - kMaxWrapAge : 0)))
    if (!poll.seen.contains(id)) {
      ++poll.out.stats.remembered;
      poll.out.opened.push_back(std::move(u));
    }
  poll.out.stats.deferred = poll.deferred.size();
  return std::move(poll.out);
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
  auto polled = poll_wraps(since, now, WrapInterest::PairOffers);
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
