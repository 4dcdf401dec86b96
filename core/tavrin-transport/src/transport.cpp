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

using Cursor = std::optional<std::uint64_t>;
using Clock = std::chrono::steady_clock;
using Spent = std::chrono::nanoseconds;

bool guardian_kind(std::uint16_t k) {
  return k == kinds::kGrant || k == kinds::kClause || k == kinds::kUsageSync || k == kinds::kRelease;
}

// Whether an opened wrap is one the poll is after. Nothing else is kept, so
// wraps that anyone can send cost the memory an id each, never a rumor.
bool wanted(const Unwrapped& u, WrapInterest interest, const PubKey& guardian) {
  if (interest == WrapInterest::PairOffers) return u.rumor.kind == kinds::kPairOffer;
  return u.author == guardian && guardian_kind(u.rumor.kind) && u.rumor.id && u.rumor.sig;
}

// Failures found before any key agreement or decryption: the wrap is not
// one, is outside the time window, or its id or signature fail. They cost
// no budget and are not remembered (a genuine copy of the id may follow).
bool failed_cheaply(const Nip59Error& e) {
  using K = Nip59Error::Kind;
  return e.kind == K::NotGiftWrap || e.kind == K::Stale || e.kind == K::BadWrapSignature;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Most wraps of one second a walk's mark holds; a relay that keeps giving
// new ones in one second costs its own walk re-opened wraps past that.
constexpr std::size_t kMaxMarkIds = 8192;

// The "limit" asked with a second read alone. A relay cuts it to its own
// cap, and no query can page inside one second: past that cap, what the
// relay sends of the second is all it ever will.
constexpr std::uint64_t kSecondLimit = 5000;
// The "limit" of every other answer: no more than the relay client keeps of
// one answer (1,024). Without one a relay answers with its own default (a hundred,
// on some), or with all it holds below the "until", which it may still be
// sending to the closed connection when the next page is asked.
constexpr std::uint64_t kPageLimit = 1000;
// Most new ids one answer for one second alone gives the walk: a relay
// that streams more than it was asked for is taken to hold no more of
// that second, as when it cuts the answer at its own limit.
constexpr std::size_t kMaxSecondIds = 2 * kSecondLimit;

// How far ahead of our clock the walk from the newest reads on past its
// first answer: a guardian's clock may run a little ahead of ours. What is
// dated further ahead is the walk going on's, so that what anyone dates
// ahead of a message, forgeries above all, cannot stand before it on
// every walk from the newest.
constexpr std::uint64_t kClockSlack = 300;

// The one memory of what is passed unread, forgeries and refused frames,
// holds a relay's entries apart from every other relay's: a forgery on one
// relay says nothing of the genuine event of that id on another. Entries
// are kept under the id mixed with a key of the relay's own, and those of
// refused frames under another, so that a frame that names an id never
// passes a readable event of it.
primitives::EventId keyed(const primitives::EventId& id, const crypto::Bytes32& key) {
  primitives::EventId out;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = id.bytes[i] ^ key[i];
  return out;
}

// How one walk down a relay's wraps ended.
template <class Mark>
struct WalkEnd {
  // Where a walk going on would start: the newest wrap it had no budget
  // for, else the "until" of the answer it would have asked for next. No
  // "until" when it reached the start of the window with nothing left.
  Mark resume;
  std::size_t pages = 0;
  std::size_t opened = 0;
  Spent spent{};  // the CPU time of the polling thread it took, reading included
  // An answer ended at a deadline or in junk, or no time was left: the
  // relay is asked nothing more in this poll.
  bool timed_out = false;
  // The walk from the newest went on from the present, leaving what was
  // dated between there and its first answer to the walk going on.
  bool skipped = false;
};

}  // namespace

std::expected<WrapPoll, RelayIoError> TavrinTransport::poll_wraps(std::uint64_t since, std::uint64_t now,
                                                                  WrapInterest interest) const {
  WrapPoll out;
  memory_.forget_before(now > kMaxWrapAge ? now - kMaxWrapAge : 0);
  passed_.forget_before(now > kMaxWrapAge ? now - kMaxWrapAge : 0);
  const std::uint64_t latest = now + kMaxWrapAge;
  const auto relays = relay_.relays();
  auto walks = [&] {
    std::lock_guard g(walks_m_);
    return walks_;
  }();
  std::set<EventId> seen;        // answered in this poll: the first arrival wins, across relays and walks
  std::set<EventId> opened_now;  // opened by this poll
  std::set<EventId> deferred;    // met, not yet opened for want of budget
  // Each relay's frames that give its answers nothing are bounded over the
  // whole poll, not afresh for each page of its walks.
  std::map<std::string, sys::relay::IdleAllowance> idle;
  Spent budget = kPollOpening;
  using End = WalkEnd<WalkMark>;
  // Walks one relay down from `from` (no "until": from the newest) to
  // `floor` (or `since`, when later) for at most `pages` answers, opening at
  // most `cap` wraps, until `deadline`. With `skip`, it passes the wraps it
  // has no budget for, leaving them to the walk going on, and spreads its
  // budget over its pages, each answer's oldest wraps first, so that it
  // reaches below a band of wraps to open (those a full memory forgot).
  auto walk = [&](const std::string& url, const WalkMark& from, std::size_t pages, Spent cap,
                  Clock::time_point deadline, std::uint64_t floor = 0,
                  bool skip = false) -> std::expected<End, RelayIoError> {
    const std::uint64_t low = std::max(since, floor);
    End end;
    // What the walk has cost the polling thread: its answers' reading (the
    // relay client's checks among it) and its openings, each measured as
    // it ends. No other reading of the clock, so that a clock that moves
    // by steps (tests) counts one a page and one an opening.
    auto used = [&] { return end.spent; };
    Spent opening{};  // of the openings of the answer being read
    if (cap <= Spent::zero() || pages == 0) {
      end.resume = from;
      return end;
    }
    sys::relay::Filter filter;
    filter.kinds = {kinds::kGiftWrap};
    filter.p_tags = {machine_pubkey_};
    filter.since = low;
    filter.until = from.until;
    // No wrap dated later than `latest` is wanted, so the walk never pages
    // through what anyone dated further ahead; the walk from the newest,
    // past its first answer, no later than `ceiling`.
    const std::uint64_t ceiling = from.until ? latest : std::min(latest, now + kClockSlack);
    auto key_for = [&](std::string_view what) {
      std::string m(reinterpret_cast<const char*>(relay_key_.data()), relay_key_.size());
      m.append(what).append(url);
      return crypto::sha256(m);
    };
    const crypto::Bytes32 forged_key = key_for("forged "), frame_key = key_for("refused ");
    // Frames that name no date (unreadable, or over the marks bound) give
    // nothing to go on below them. Where they end the answers from the
    // newest, the walk from the newest halves the span between an "until"
    // whose answer began clean and the lowest one whose answer began with
    // them, a step a poll, so it gets below them; once the span is one
    // second it starts again from the newest, so what it skipped is asked
    // for again. A message is dated up to now: that is tried first.
    BackWalk& search = walks[url];
    auto next_probe = [&]() -> Cursor {
      if (!search.junk_at) return std::nullopt;
      const std::uint64_t lo = std::max(search.clean_to.value_or(low), low);
      const std::uint64_t hi = *search.junk_at;
      if (hi <= lo + 1) return std::nullopt;
      if (now > lo && now < hi) return now;
      return lo + (hi - lo) / 2;
    };
    Cursor probing;
    if (!from.until && search.junk_at) {
      probing = next_probe();
      if (!probing) {
        search.junk_at.reset();
        search.clean_to.reset();
      }
      filter.until = probing;
    }
    // The walk from the newest starts at the ceiling, so that the band
    // about now, where a message is dated, is read first, whatever anyone
    // dates ahead of it: that is the walk going on's, from the top.
    if (!from.until && !filter.until) {
      filter.until = ceiling;
      end.skipped = true;
    }
    std::set<EventId> looked;  // every id this walk was given, valid or not
    std::set<EventId> looked_failed;  // every forgery and refused frame, by its name
    std::vector<std::pair<std::uint64_t, EventId>> handled;  // all it met but left unopened for want of budget
    // Ids the relay may send again that this walk has dealt with: those of
    // the mark's second, and forgeries it has met. They are read unchecked
    // and cost the walk nothing.
    std::set<EventId> passed = from.done;
    auto was_forged = [&](const EventId& id) { return passed.contains(id) || passed_.seen(keyed(id, forged_key)); };
    Cursor newest_deferred;
    sys::relay::PageOptions options;
    options.known = [&](const EventId& id) { return memory_.seen(id) || was_forged(id); };
    options.passed = [&](const EventId& name) { return passed_.seen(keyed(name, frame_key)); };
    // A gift wrap is small in structure, whatever its size.
    options.max_frame_marks = sys::relay::kSmallFrameMarks;
    options.idle = &idle[url];
    auto finish = [&](Cursor below) {
      end.resume.until = newest_deferred ? newest_deferred : below;
      if (!end.resume.until) return end;
      if (end.resume.until == from.until) end.resume.done = from.done;
      for (const auto& [at, id] : handled)
        if (at == *end.resume.until) end.resume.done.insert(id);
      if (end.resume.done.size() > kMaxMarkIds) end.resume.done.clear();
      return end;
    };

    bool fresh = false;
    bool alone = false;
    Spent page_cap = cap;  // what this walk may have spent by the end of this answer
    std::size_t answer_ids = 0;  // new ids of the answer read
    std::size_t answer_events = 0;  // events of the answer read as a stream
    std::uint64_t oldest = UINT64_MAX, newest = 0;
    // One wrap of an answer; false once it is one this walk has no budget
    // for, after which nothing more of a stream is wanted.
    auto take = [&](NostrEvent& e) {
      ++answer_events;
      oldest = std::min(oldest, e.created_at);
      newest = std::max(newest, e.created_at);
      if (!looked.insert(e.id).second) return true;
      fresh = true;
      if (alone && ++answer_ids > kMaxSecondIds) return false;
      if (seen.contains(e.id)) {
        handled.emplace_back(e.created_at, e.id);
        return true;
      }
      // An event that fails here takes no id: a genuine copy may follow.
      if (!filter.matches(e) || distance(now, e.created_at) > kMaxWrapAge) return true;
      if (auto known = memory_.recall(e.id)) {
        seen.insert(e.id);
        handled.emplace_back(e.created_at, e.id);
        if (!opened_now.contains(e.id)) ++out.stats.remembered;
        if (known->opened) out.opened.push_back(std::move(*known->opened));
        return true;
      }
      if (was_forged(e.id)) {
        handled.emplace_back(e.created_at, e.id);  // dealt with by this walk, now or in an earlier poll
        return true;
      }
      const Spent spent = used();
      if (skip && spent >= page_cap) {  // the walk going on's
        handled.emplace_back(e.created_at, e.id);
        return true;
      }
      if (spent >= cap) {  // this relay's next walk, or another relay, may open it
        deferred.insert(e.id);
        if (!newest_deferred || e.created_at > *newest_deferred) newest_deferred = e.created_at;
        return false;
      }
      handled.emplace_back(e.created_at, e.id);
      const Spent before = cpu_.now();
      auto opened = nip59::unwrap_with_author(e, machine_secret_, now, kMaxWrapAge);
      const Spent cost = cpu_.now() - before;
      end.spent += cost;
      opening += cost;
      if (!opened && failed_cheaply(opened.error())) return true;
      seen.insert(e.id);
      opened_now.insert(e.id);
      deferred.erase(e.id);
      ++end.opened;
      ++out.stats.opened;
      WrapMemory::Outcome outcome;
      if (opened && wanted(*opened, interest, peer_)) {
        out.opened.push_back(*opened);
        outcome.opened = std::move(*opened);
      }
      memory_.remember(e.id, e.created_at, std::move(outcome));
      return true;
    };

    // Whether the next answer is of the "until" second alone, read as a
    // stream: a relay cannot page inside one second, nor need it fit all
    // of one second in an answer whose events we keep. It is asked with
    // the largest limit relays accept, each wrap opened on arrival, and
    // nothing kept of it but ids, at most kMaxSecondIds new ones.
    Cursor streamed;  // the second last read whole that way
    // The last answer ended in failures that gave only names with no date
    // and passed none met before: the same answer again may pass them.
    bool undated_before = false;
    while (end.pages < pages) {
      if (relay_.clock_now() >= deadline) {
        end.timed_out = true;
        return finish(filter.until);
      }
      fresh = false;
      answer_ids = 0;
      answer_events = 0;
      oldest = UINT64_MAX;
      newest = 0;
      sys::relay::Filter asked = filter;
      if (skip) {
        const Spent so_far = used();
        page_cap = so_far + std::max(Spent{1}, (cap - std::min(cap, so_far)) / static_cast<long>(pages - end.pages));
      }
      options.deadline = deadline;
      options.stream = nullptr;
      asked.limit = kPageLimit;
      if (alone) {
        asked.since = filter.until;
        asked.limit = kSecondLimit;
        options.stream = [&](NostrEvent&& e) { return take(e); };
      }
      opening = Spent::zero();
      const Spent asking = cpu_.now();
      auto page = relay_.query_page(url, asked, options);
      end.spent += std::max(Spent::zero(), cpu_.now() - asking - opening);
      ++end.pages;
      ++out.stats.pages;
      if (!page) return std::unexpected(std::move(page.error()));
      if (skip)
        for (auto e = page->events.rbegin(); e != page->events.rend(); ++e) take(*e);
      else
        for (auto& e : page->events) take(e);
      // Forgeries are passed by id, and frames refused unread by their
      // names, from then on: by this walk, and by later ones through the
      // memory, so the walk goes on below them and none is paid for twice.
      auto remember = [&](const EventId& key, std::optional<std::uint64_t> at) {
        if (!at || distance(now, *at) > kMaxWrapAge) at = now;
        passed_.remember(key, *at, {});
      };
      for (const auto& [at, id] : page->forged) {
        fresh = looked_failed.insert(id).second || fresh;
        oldest = std::min(oldest, at);
        handled.emplace_back(at, id);
        passed.insert(id);
        remember(keyed(id, forged_key), at);
      }
      bool named = !page->forged.empty(), passed_some = false, dated = false;
      for (const auto& f : page->refused_frames) {
        if (f.created_at) {
          fresh = looked_failed.insert(f.id).second || fresh;
          oldest = std::min(oldest, *f.created_at);
          dated = true;
        }
        passed_some = passed_some || f.known;
        if (!f.known) {
          named = true;
          remember(keyed(f.id, frame_key), f.created_at);
        }
      }
      if (page->timed_out) ++out.stats.timed_out;
      // How many the relay sent: as many as were asked says the relay
      // answers that many in full; fewer, below the most it ever answered
      // in full, that it sent all it holds of what was asked.
      const std::size_t sent = (alone ? answer_events : page->events.size()) + page->forged.size() +
                               page->refused_frames.size();
      if (sent >= *asked.limit) search.full = std::max(search.full, *asked.limit);
      const bool whole = !page->timed_out && !page->forging && sent < *asked.limit && sent < search.full;
      // An answer ended by failures that name nothing to pass them by
      // (frames that gave it nothing, or names with no date met twice
      // running with nothing passed: fresh junk on every answer) is junk:
      // it cost its reading, so a relay sending it is asked nothing more in
      // this poll, and the next goes on from where this answer stopped.
      const bool undated = page->forging && page->forged.empty() && !dated && !passed_some;
      const bool junk = page->forging && (!named || (undated && undated_before));
      undated_before = undated && named;
      if (alone) {
        const std::uint64_t second = *filter.until;
        if (page->timed_out || junk || newest_deferred || used() >= cap) {
          end.timed_out = page->timed_out || junk;
          return finish(second);
        }
        if (page->forging) continue;  // that second again, past the forgeries and frames met
        // The relay sent what it holds of that second: on below it.
        streamed = second;
        alone = false;
        if (second <= low) return finish(std::nullopt);
        filter.until = second - 1;
        continue;
      }
      const Cursor below = oldest == UINT64_MAX ? filter.until : Cursor{oldest};
      const bool dateless = oldest == UINT64_MAX || (filter.until && oldest >= *filter.until);
      if (probing && !(junk && dateless)) search.clean_to = std::max(search.clean_to.value_or(0), *probing);
      probing.reset();
      if (page->timed_out || junk) {
        // What the relay did not get round to sending is asked for next time.
        end.timed_out = true;
        if (!junk || !dateless) return finish(below);
        const std::uint64_t hi = std::min(filter.until.value_or(latest), latest);
        // A relay may end some answers in junk and not others, whatever
        // was asked. Met below answers this walk read clean, the search
        // starts only once the same "until" met it twice running: else
        // junk now and then would have the walks skip, poll after poll,
        // all above it, and the walk going on would never come round.
        if (!search.junk_at && end.pages > 1 && search.junk_once != hi) {
          search.junk_once = hi;
          return finish(below);
        }
        search.junk_once.reset();
        search.junk_at = std::min(search.junk_at.value_or(hi), hi);
        if (search.clean_to >= search.junk_at) search.clean_to.reset();
        if (auto next = next_probe()) return finish(next);
        search.junk_at.reset();
        search.clean_to.reset();
        return finish(hi > low ? Cursor{hi - 1} : std::nullopt);
      }
      // On from no later than the ceiling: past it, the walk from the
      // newest leaves the rest to the walk going on.
      auto on_from = [&](std::uint64_t until) {
        if (until > ceiling && !from.until) end.skipped = true;
        filter.until = std::min({until, ceiling, filter.until.value_or(UINT64_MAX)});
      };
      if (sent >= *asked.limit && below && below == filter.until && streamed != below && *below <= ceiling) {
        // As many as asked, all of the "until" second: asking again from
        // it would bring the same. That second is read alone.
        alone = true;
      } else if (page->forging) {
        on_from(below.value_or(ceiling));
      } else if (whole) {
        // All the relay holds down to `low` came: nothing is left below it.
        return finish(std::nullopt);
      } else if (fresh && newest == oldest && streamed != oldest && oldest <= ceiling) {
        // Only one second came: the relay may hold more of it than it sent.
        alone = true;
        filter.until = oldest;
      } else if (fresh) {
        // Ask again from the oldest second given: the relay may have cut
        // its answer inside that second.
        on_from(oldest);
      } else if (filter.until && oldest == *filter.until && oldest > low) {
        filter.until = oldest - 1;  // that second was read whole
      } else if (!from.until && !filter.until && oldest != UINT64_MAX && oldest > ceiling) {
        on_from(oldest);  // the first answer gave only what is known, all dated ahead
      } else {
        return finish(std::nullopt);  // nothing new came, or the window is covered
      }
      if (used() >= cap) return finish(filter.until);
    }
    return finish(filter.until);
  };

  // What each relay left for the budget that others did not use.
  struct Left {
    std::optional<WalkMark> go_on;  // where its wraps not yet opened may wait
    std::size_t pages = 0;
    Clock::duration time{};
  };
  std::vector<Left> left(relays.size());

  for (std::size_t r = 0; r < relays.size(); ++r) {
    const std::string& url = relays[r];
    // Each relay may open an even share of what is left, so a relay that
    // hands out endless fresh wraps cannot spend the others' part.
    const Spent share = budget / static_cast<long>(relays.size() - r);
    if (share <= Spent::zero()) continue;  // its walk stays where it was
    const Spent first_share = share / 2;
    BackWalk& back = walks[url];
    const auto started = relay_.clock_now();
    const auto deadline = started + kRelayTimeBudget;
    std::size_t pages = kMaxPagesPerRelay;
    Spent opened{};
    bool timed_out = false;
    auto run = [&](const WalkMark& from, std::size_t max_pages, Spent cap, std::uint64_t floor = 0,
                   bool skip = false) -> std::expected<End, RelayIoError> {
      auto w = walk(url, from, max_pages, cap, deadline, floor, skip);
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
      const bool above = back.at.until && back.under_newest.until && *back.at.until > *back.under_newest.until;
      const std::uint64_t floor = back.at.until && !above ? *back.at.until + 1 : since;
      auto inside = [&](const WalkMark& m) { return m.until && *m.until >= floor; };
      const bool going_on = inside(back.sweep) && back.swept < kMaxPagesPerRelay &&
                            (!back.under_newest.until || *back.sweep.until < *back.under_newest.until);
      if (!going_on) {
        back.swept = 0;
        back.sweep = inside(back.under_newest) ? back.under_newest : WalkMark{};
      }
      if (max_pages == 0 || (back.sweep.until && *back.sweep.until < floor)) return {};
      auto w = run(back.sweep, max_pages, cap, floor, true);
      if (!w) return std::unexpected(std::move(w.error()));
      back.swept += w->pages;
      back.sweep = w->resume;
      return {};
    };

    std::optional<WalkMark> go_on;
    if (back.at.until && back.first) {
      auto b = run(back.at, pages / 2, first_share);
      if (!b) return std::unexpected(std::move(b.error()));
      back.at = b->resume;
      go_on = unfinished(*b);
      // The newest were read last poll; this one sweeps below them.
      if (!timed_out)
        if (auto s = sweep(pages, share - opened); !s) return std::unexpected(std::move(s.error()));
    } else {
      auto t = run(WalkMark{}, pages / 2, first_share);
      if (!t) return std::unexpected(std::move(t.error()));
      back.under_newest = t->timed_out ? WalkMark{} : t->resume;
      if (!t->timed_out && !t->resume.until && !t->skipped) {
        back.at = WalkMark{};  // this poll met every wrap the relay holds in the window
      } else if (timed_out) {
        // A relay that cannot send one whole answer in time is walked on
        // from where the cut answer stopped.
        if (!back.at.until) back.at = t->resume;
      } else {
        // Going on from the top, the walk starts where the newest stopped.
        // Its half of the budget; what the newest left is the sweep's.
        // From the top when the newest left what is dated ahead to it.
        const WalkMark top = t->skipped ? WalkMark{latest, {}} : t->resume;
        auto b = run(back.at.until ? back.at : top, pages, share - first_share);
        if (!b) return std::unexpected(std::move(b.error()));
        back.at = b->resume;
        go_on = unfinished(*b);
        // Pages the walk going on could not use sweep on; one is left for
        // the wraps it still has to open.
        const std::size_t spare = go_on ? 1 : 0;
        if (!timed_out && pages > spare && back.under_newest.until)
          if (auto s = sweep(pages - spare, share - std::min(share, opened)); !s)
            return std::unexpected(std::move(s.error()));
      }
    }
    back.first = !back.first;
    budget -= std::min(budget, opened);
    if (!timed_out) left[r] = Left{std::move(go_on), pages, kRelayTimeBudget - (relay_.clock_now() - started)};
  }

  // Budget that the relays without a flood left unused goes to the wraps
  // waiting elsewhere, in relay order, from where each relay's walk stopped.
  for (std::size_t r = 0; r < relays.size() && budget > Spent::zero() && !deferred.empty(); ++r) {
    if (!left[r].go_on || left[r].time <= Clock::duration::zero()) continue;
    auto w = walk(relays[r], *left[r].go_on, left[r].pages, budget, relay_.clock_now() + left[r].time);
    if (!w) return std::unexpected(std::move(w.error()));
    walks[relays[r]].at = std::move(w->resume);
    budget -= std::min(budget, w->spent);
  }

  {
    std::lock_guard g(walks_m_);
    walks_ = std::move(walks);
  }
  out.stats.deferred = deferred.size();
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
