#include "tavrin/transport/walk.hpp"

#include <algorithm>
#include <string_view>

#include "tavrin/primitives/kinds.hpp"

namespace tavrin::transport::walk {

namespace {

namespace kinds = primitives::kinds;

bool guardian_kind(std::uint16_t k) {
  return k == kinds::kGrant || k == kinds::kClause || k == kinds::kUsageSync || k == kinds::kRelease;
}

// Whether an opened wrap is one the poll is after. Nothing else is kept, so
// wraps that anyone can send cost the memory an id each, never a rumor.
bool wanted(const Unwrapped& u, WrapInterest interest, const PubKey& guardian) {
  if (interest == WrapInterest::PairOffers) return u.rumor.kind == kinds::kPairOffer;
  return u.author == guardian && guardian_kind(u.rumor.kind) && u.rumor.id && u.rumor.sig;
}

// A pairing offer may come from anyone. A guardian's message is wanted only
// sealed by the guardian: the opener refuses any other seal as soon as it
// reads it, before the seal's signature and the rumor's decryption.
std::optional<PubKey> seal_author(WrapInterest interest, const PubKey& guardian) {
  if (interest == WrapInterest::PairOffers) return std::nullopt;
  return guardian;
}

// Failures found before any key agreement or decryption: the wrap is not
// one, is outside the time window, or its id or signature fail. They are
// not remembered (a genuine copy of the id may follow).
bool failed_cheaply(const Nip59Error& e) {
  using K = Nip59Error::Kind;
  return e.kind == K::NotGiftWrap || e.kind == K::Stale || e.kind == K::BadWrapSignature;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// About what an event costs the line in an answer: its frame, its fixed
// fields (ids, key, signature, names) and what it holds.
std::size_t wire_bytes(const NostrEvent& e) {
  std::size_t n = 380 + e.content.size();
  for (const auto& tag : e.tags) {
    n += 3;
    for (const auto& v : tag) n += v.size() + 3;
  }
  return n;
}

// The one memory of what is passed unread, forgeries and refused frames,
// holds a relay's entries apart from every other relay's: a forgery on one
// relay says nothing of the genuine event of that id on another. Entries
// are kept under the id mixed with a key of the relay's own, and those of
// refused frames under another, so that a frame that names an id never
// passes a readable event of it.
EventId keyed(const EventId& id, const crypto::Bytes32& key) {
  EventId out;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = id.bytes[i] ^ key[i];
  return out;
}

}  // namespace

RelayWalk::RelayWalk(PollShared& poll, std::string url, RelayMarks& marks, Task task)
    : poll_(poll), url_(std::move(url)), marks_(marks), task_(std::move(task)) {
  low_ = std::max(poll_.since, task_.floor);
  // No wrap dated later than `latest` is wanted, so no walk pages through
  // what anyone dated further ahead; the walk from the newest no later
  // than the ceiling.
  ceiling_ = task_.from.until ? poll_.latest : std::min(poll_.latest, poll_.now + kClockSlack);
  forged_key_ = key_for("forged ");
  frame_key_ = key_for("refused ");
  passed_ids_ = task_.from.done;
  page_cap_ = task_.cap;
}

crypto::Bytes32 RelayWalk::key_for(std::string_view what) const {
  std::string m(reinterpret_cast<const char*>(poll_.relay_key->data()), poll_.relay_key->size());
  m.append(what).append(url_);
  return crypto::sha256(m);
}

bool RelayWalk::was_forged(const EventId& id) const {
  return passed_ids_.contains(id) || poll_.passed->seen(keyed(id, forged_key_));
}

// Frames that name no date (unreadable, or over the marks bound) give
// nothing to go on below them. Where they end the answers from the newest,
// the walk from the newest halves the span between an "until" whose
// answer began clean and the lowest one whose answer began with them, a
// step a poll, so it gets below them; once the span is one second it
// starts again from the newest, so what it skipped is asked for again. A
// message is dated up to now: that is tried first.
Cursor RelayWalk::next_probe() const {
  if (!marks_.junk_at) return std::nullopt;
  const std::uint64_t lo = std::max(marks_.clean_to.value_or(low_), low_);
  const std::uint64_t hi = *marks_.junk_at;
  if (hi <= lo + 1) return std::nullopt;
  if (poll_.now > lo && poll_.now < hi) return poll_.now;
  return lo + (hi - lo) / 2;
}

void RelayWalk::start() {
  filter_.kinds = {kinds::kGiftWrap};
  filter_.p_tags = {poll_.machine};
  filter_.since = low_;
  filter_.until = task_.from.until;
  if (!task_.from.until && marks_.junk_at) {
    probing_ = next_probe();
    if (!probing_) {
      marks_.junk_at.reset();
      marks_.clean_to.reset();
    }
    filter_.until = probing_;
  }
  if (!task_.from.until && !filter_.until && marks_.ahead) {
    filter_.until = ceiling_;
    end_.skipped = true;  // what lies above is the walk going on's
  }
  // A walk that stopped before reading its mark's second alone reads it
  // alone first: a page of it would bring the same as last time.
  if (task_.from.until && task_.from.alone) alone_ = true;
  if (task_.from.until && task_.from.floor && *task_.from.floor <= *task_.from.until) span_floor_ = task_.from.floor;
  // The sweep may start at the top too, but below the walk from the newest.
  band_ = task_.reread && !task_.from.until && !task_.skip;
  options_.known = [this](const EventId& id) { return poll_.memory->seen(id) || was_forged(id); };
  options_.passed = [this](const EventId& name) { return poll_.passed->seen(keyed(name, frame_key_)); };
  // A gift wrap is small in structure, whatever its size.
  options_.max_frame_marks = sys::relay::kSmallFrameMarks;
  options_.idle = &poll_.idle[url_];
}

End RelayWalk::finish(Cursor below) {
  end_.resume.until = newest_deferred_ ? newest_deferred_ : below;
  const std::uint64_t ceiling = std::min(poll_.latest, poll_.now + kClockSlack);
  if (!task_.from.until) {
    // A walk from the top that ran out of time may not have got past what
    // lies above the ceiling, however little of it came.
    if (end_.skipped || end_.timed_out) marks_.ahead = true;
  } else if (*task_.from.until > ceiling && (!end_.resume.until || *end_.resume.until <= ceiling)) {
    marks_.ahead = false;
  }
  if (!end_.resume.until) return end_;
  if (span_floor_ && *span_floor_ <= *end_.resume.until) end_.resume.floor = span_floor_;
  if (end_.resume.until == task_.from.until) end_.resume.done = task_.from.done;
  for (const auto& [at, id] : handled_)
    if (at == *end_.resume.until) end_.resume.done.insert(id);
  if (end_.resume.done.size() > kMaxMarkIds) end_.resume.done.clear();
  return end_;
}

bool RelayWalk::take(const sys::relay::CheckedEvent& checked) {
  const NostrEvent& e = *checked;
  ++answer_events_;
  answer_dates_.push_back(e.created_at);
  oldest_ = std::min(oldest_, e.created_at);
  newest_ = std::max(newest_, e.created_at);
  const auto again = [&] {
    ++answer_again_;
    answer_again_bytes_ += checked.frame_bytes() ? checked.frame_bytes() : wire_bytes(e);
  };
  if (!looked_.insert(e.id).second) {
    again();
    return true;
  }
  fresh_ = true;
  ++answer_fresh_;
  if (alone_ && ++answer_ids_ > kMaxSecondIds) return false;
  auto& out = poll_.out;
  if (poll_.seen.contains(e.id)) {
    again();
    handled_.emplace_back(e.created_at, e.id);
    return true;
  }
  // An event that fails here takes no id: a genuine copy may follow.
  if (!filter_.matches(e) || distance(poll_.now, e.created_at) > poll_.max_age) return true;
  // The walk from the newest opens nothing dated past the ceiling, so that
  // the band about now, where a message is dated, is read first, whatever
  // anyone dates ahead of it: that is the walk going on's, from the top.
  if (!task_.from.until && e.created_at > ceiling_) {
    end_.skipped = true;
    return true;
  }
  if (auto known = poll_.memory->recall(e.id)) {
    again();
    poll_.seen.insert(e.id);
    handled_.emplace_back(e.created_at, e.id);
    if (!poll_.opened_now.contains(e.id)) ++out.stats.remembered;
    if (known->opened) out.opened.push_back(std::move(*known->opened));
    return true;
  }
  if (was_forged(e.id)) {
    handled_.emplace_back(e.created_at, e.id);  // dealt with by this walk, now or in an earlier poll
    return true;
  }
  const Spent spent = used();
  ++answer_work_;
  if (task_.skip && spent >= page_cap_) {  // the walk going on's
    handled_.emplace_back(e.created_at, e.id);
    poll_.leave(url_, e.id, e.created_at);
    answer_left_.push_back(e.created_at);
    return true;
  }
  if (spent >= task_.cap) {  // this relay's next walk, or another relay, may open it
    ++answer_deferred_;
    poll_.deferred.insert(e.id);
    poll_.leave(url_, e.id, e.created_at);
    answer_left_.push_back(e.created_at);
    if (!newest_deferred_ || e.created_at > *newest_deferred_) newest_deferred_ = e.created_at;
    return false;
  }
  handled_.emplace_back(e.created_at, e.id);
  // What the walk costs the polling thread is measured as each opening and
  // each answer ends, and nowhere else, so that a clock that moves by
  // steps (tests) counts one for each.
  const Spent before = poll_.cpu->now();
  auto opened = nip59::unwrap_with_author(checked, *poll_.machine_secret, poll_.now, poll_.max_age,
                                          seal_author(poll_.interest, poll_.guardian));
  const Spent cost = poll_.cpu->now() - before;
  end_.spent += cost;
  opening_ += cost;
  ++answer_opened_;
  if (!opened && failed_cheaply(opened.error())) return true;
  poll_.seen.insert(e.id);
  poll_.opened_now.insert(e.id);
  poll_.deferred.erase(e.id);
  poll_.opened_left(e.id);
  // A span read whole but for wraps left for want of budget stands on its
  // count once they are opened.
  if (auto span = marks_.counted.lower_bound(e.created_at);
      span != marks_.counted.end() && span->second.lo <= e.created_at && span->second.left > 0)
    --span->second.left;
  ++end_.opened;
  ++out.stats.opened;
  WrapMemory::Outcome outcome;
  if (opened && wanted(*opened, poll_.interest, poll_.guardian)) {
    out.opened.push_back(*opened);
    outcome.opened = std::move(*opened);
  }
  poll_.memory->remember(e.id, e.created_at, std::move(outcome));
  return true;
}

sys::relay::Filter RelayWalk::next_ask() {
  const bool reading_new = end_.pages > 0 && answer_work_ > 0 && answer_work_ >= answer_again_;
  fresh_ = false;
  answer_ids_ = 0;
  answer_events_ = 0;
  answer_opened_ = answer_deferred_ = answer_fresh_ = answer_work_ = answer_again_ = answer_again_bytes_ = 0;
  answer_new_failed_ = 0;
  answer_dates_.clear();
  answer_left_.clear();
  oldest_ = UINT64_MAX;
  newest_ = 0;
  opening_ = Spent::zero();
  sys::relay::Filter asked = filter_;
  if (task_.skip) {
    const Spent so_far = used();
    page_cap_ = so_far + std::max(Spent{1}, (task_.cap - std::min(task_.cap, so_far)) /
                                                static_cast<long>(task_.pages - end_.pages));
  }
  options_.deadline = task_.deadline;
  options_.stream = nullptr;
  asked.limit = std::clamp(marks_.page, kMinPageLimit, kPageLimit);
  if (span_floor_ && !alone_) asked.since = std::max(asked.since.value_or(0), *span_floor_);
  // No more wraps met before than the bytes for reading again still pay
  // for, at the size they have come at so far: in the band about now too,
  // whose first answer, of wraps as large as a poster likes, comes every
  // poll. What is new there comes first, newest first.
  if (task_.reread && marks_.again_bytes > 0 && !above_waiting() && !reading_new)
    asked.limit = std::clamp<std::uint64_t>(*task_.reread / marks_.again_bytes, kMinPageLimit, *asked.limit);
  // The "until" second alone, read as a stream: a relay cannot page inside
  // one second, nor need it fit all of one second in an answer whose
  // events we keep. Each wrap is opened on arrival, nothing kept of it but
  // ids, at most kMaxSecondIds new ones.
  if (alone_) {
    asked.since = filter_.until;
    asked.limit = kSecondLimit;
    options_.stream = [this](sys::relay::CheckedEvent&& e) { return take(e); };
  }
  return asked;
}

// Forgeries are passed by id, and frames refused unread by their names,
// from then on: by this walk, and by later ones through the memory, so the
// walk goes on below them and none is paid for twice.
void RelayWalk::pass_failures(const sys::relay::Page& page) {
  auto remember = [&](const EventId& key, std::optional<std::uint64_t> at) {
    if (!at || distance(poll_.now, *at) > poll_.max_age) at = poll_.now;
    poll_.passed->remember(key, *at, {});
  };
  for (const auto& [at, id] : page.forged) {
    const bool first = looked_failed_.insert(id).second;
    fresh_ = first || fresh_;
    if (first) ++answer_new_failed_;
    oldest_ = std::min(oldest_, at);
    handled_.emplace_back(at, id);
    passed_ids_.insert(id);
    remember(keyed(id, forged_key_), at);
  }
  for (const auto& f : page.refused_frames) {
    if (f.created_at) {
      fresh_ = looked_failed_.insert(f.id).second || fresh_;
      oldest_ = std::min(oldest_, *f.created_at);
    }
    if (!f.known) {
      ++answer_new_failed_;
      remember(keyed(f.id, frame_key_), f.created_at);
    }
  }
}

bool RelayWalk::pass_counted() {
  auto& counted = marks_.counted;
  const auto fresh = [&](const Counted& c) { return c.lo >= low_ && c.at <= poll_.now && poll_.now < c.at + kCountedFor; };
  while (counts_asked_ < kMaxCountsPerWalk && filter_.until && poll_.now >= marks_.no_count_until) {
    // The spans read whole that follow one another down from the one that
    // holds the "until".
    std::vector<std::pair<std::uint64_t, Counted>> chain;
    for (std::uint64_t at = *filter_.until; chain.size() < 64;) {
      const auto it = counted.lower_bound(at);
      if (it == counted.end() || it->second.lo > at || !fresh(it->second) || it->second.left > 0) break;
      chain.emplace_back(*it);
      if (it->second.lo == 0) break;
      at = it->second.lo - 1;
    }
    if (chain.empty()) return false;
    // As many as the relay's count says are as they were, halving.
    std::size_t n = chain.size();
    for (;;) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < n; ++i) sum += chain[i].second.count;
      sys::relay::Filter span;
      span.kinds = filter_.kinds;
      span.p_tags = filter_.p_tags;
      span.since = chain[n - 1].second.lo;
      span.until = chain[0].first;
      ++counts_asked_;
      auto got = poll_.relay->count(url_, span, task_.deadline);
      if (!got || !*got) {
        marks_.no_count_until = poll_.now + kCountedFor;
        return false;
      }
      if (**got == sum) break;
      if (n == 1 || counts_asked_ >= kMaxCountsPerWalk) {
        if (n == 1) {
          span_floor_ = chain[0].second.lo;
          counted.erase(chain[0].first);
        }
        return false;
      }
      n /= 2;
    }
    const std::uint64_t lo = chain[n - 1].second.lo;
    if (lo <= low_) return true;
    filter_.until = lo - 1;
    streamed_.reset();
  }
  return false;
}

void RelayWalk::count_span(const sys::relay::Filter& asked, const sys::relay::Page& page, bool whole) {
  if (!asked.until || page.timed_out || page.forging) return;
  for (const auto& [at, id] : page.forged) answer_dates_.push_back(at);
  for (const auto& f : page.refused_frames)
    if (f.created_at) answer_dates_.push_back(*f.created_at);
  std::uint64_t lo = 0;
  if (alone_) {
    if (answer_ids_ > kMaxSecondIds) return;
    lo = *asked.until;  // the second whole, as the relay holds it
  } else if (whole) {
    lo = asked.since.value_or(0);
  } else if (oldest_ != UINT64_MAX && oldest_ < *asked.until) {
    lo = oldest_ + 1;  // the seconds above the oldest came whole
  } else {
    return;
  }
  std::uint64_t n = 0, left = 0;
  for (const auto at : answer_dates_) n += at >= lo && at <= *asked.until;
  for (const auto at : answer_left_) left += at >= lo && at <= *asked.until;
  auto& counted = marks_.counted;
  // Spans of the window no longer, those this one overlaps, and the oldest
  // kept past the bound.
  while (!counted.empty() && (counted.begin()->first < low_ || counted.size() >= kMaxCounted))
    counted.erase(counted.begin());
  for (auto it = counted.lower_bound(lo); it != counted.end() && it->second.lo <= *asked.until;)
    it = counted.erase(it);
  counted[*asked.until] = Counted{lo, n, poll_.now, left};
}

void RelayWalk::charge(const sys::relay::Page& page) {
  if (!task_.reread) return;
  std::size_t bytes = page.bytes > 0 ? std::min(answer_again_bytes_, page.bytes) : answer_again_bytes_;
  // An answer of nothing but wraps met before cost all that came off the line.
  if (page.bytes > 0 && answer_again_ > 0 && answer_again_ == answer_events_ && page.forged.empty() &&
      page.refused_frames.empty())
    bytes = page.bytes;
  *task_.reread -= std::min(*task_.reread, bytes);
  if (alone_ && filter_.until) {
    marks_.alone_at = filter_.until;
    marks_.alone_bytes = page.bytes;
  }
  if (answer_again_ > 0) marks_.again_bytes = (bytes + answer_again_ - 1) / answer_again_ + 1;
}

bool RelayWalk::reread_spent() const {
  if (!task_.reread || band_) return false;
  if (above_waiting()) return false;
  // Below an answer that brought more new wraps than it brought again, the
  // walk reads what it has not met, and new work is bounded by its budget.
  if (end_.pages > 0 && answer_work_ > 0 && answer_work_ >= answer_again_) return false;
  if (*task_.reread == 0) return true;
  // Not even the least page of what has come again so far.
  if (*task_.reread / kMinPageLimit < marks_.again_bytes) return true;
  if (!alone_) return false;
  // A second read alone is read whole: one that may cost more than is left
  // (what it cost when last read alone, else as many as that read asks at
  // what a wrap read again costs) waits for the walk going on to start
  // from it with the poll's bytes whole, once a round of that walk.
  const bool own_mark = task_.from.until && !task_.skip && task_.from.alone && filter_.until == task_.from.until &&
                        task_.reread_whole > 0 && *task_.reread >= task_.reread_whole;
  const std::size_t dear =
      filter_.until == marks_.alone_at ? marks_.alone_bytes : kSecondLimit * marks_.again_bytes;
  return !own_mark && dear > *task_.reread;
}

bool RelayWalk::above_waiting() const {
  Cursor waiting = marks_.waiting;
  if (const auto now = poll_.oldest_left(url_)) waiting = std::min(waiting.value_or(UINT64_MAX), *now);
  return waiting && filter_.until.value_or(UINT64_MAX) >= *waiting;
}

End RelayWalk::finish_spent() {
  const bool before_alone = alone_;
  const Cursor at = filter_.until;
  End out = finish(at);
  if (!newest_deferred_) out.resume.alone = before_alone && at && out.resume.until == at;
  return out;
}

std::optional<End> RelayWalk::after_second_alone(const sys::relay::Page& page, bool junk) {
  const std::uint64_t second = *filter_.until;
  if (junk || newest_deferred_ || used() >= task_.cap || (page.timed_out && !fresh_)) {
    end_.timed_out = page.timed_out || junk;
    return finish(second);
  }
  if (page.timed_out) {
    // Cut inside the second (a deadline, a closed connection): asking it
    // again would bring the same cut. The ids read are remembered; the
    // walk goes on below, and later walks come to that second from above.
    streamed_ = second;
    alone_ = false;
    if (second <= low_) return finish(std::nullopt);
    filter_.until = second - 1;
    if (!cut_goes_on(page)) {
      end_.timed_out = true;
      return finish(filter_.until);
    }
    return std::nullopt;
  }
  if (page.forging) return std::nullopt;  // that second again, past the forgeries and frames met
  // The relay sent what it holds of that second: on below it.
  streamed_ = second;
  alone_ = false;
  if (second <= low_) return finish(std::nullopt);
  filter_.until = second - 1;
  return std::nullopt;
}

// On from no later than the ceiling: past it, the walk from the newest
// leaves the rest to the walk going on.
void RelayWalk::on_from(std::uint64_t until) {
  if (until > ceiling_ && !task_.from.until) end_.skipped = true;
  filter_.until = std::min({until, ceiling_, filter_.until.value_or(UINT64_MAX)});
}

std::optional<End> RelayWalk::after_answer(const sys::relay::Page& page, bool junk, bool whole, std::size_t sent,
                                           std::uint64_t limit) {
  const Cursor below = oldest_ == UINT64_MAX ? filter_.until : Cursor{oldest_};
  const bool dateless = oldest_ == UINT64_MAX || (filter_.until && oldest_ >= *filter_.until);
  if (probing_ && !(junk && dateless)) marks_.clean_to = std::max(marks_.clean_to.value_or(0), *probing_);
  probing_.reset();
  if (page.timed_out && !junk && cut_goes_on(page)) {
    // Cut short by the relay or the line, with time left: on below where it
    // stopped, as from any answer that is not whole.
  } else if (page.timed_out && !junk && slow_and_known(page)) {
    // A slow line, through wraps dealt with already: this walk ends, and
    // the relay's time left goes to the walk going on below.
    return finish(below);
  } else if (page.timed_out || junk) {
    // What the relay did not get round to sending is asked for next time.
    end_.timed_out = true;
    // Cut inside its "until" second, it would be cut there again: that
    // second is passed, as a cut read of it alone is.
    if (!junk && fresh_ && below && below == filter_.until) {
      streamed_ = *below;
      return finish(*below > low_ ? Cursor{*below - 1} : std::nullopt);
    }
    if (!junk || !dateless) return finish(below);
    const std::uint64_t hi = std::min(filter_.until.value_or(poll_.latest), poll_.latest);
    // A relay may end some answers in junk and not others, whatever was
    // asked. Met below answers this walk read clean, the search starts
    // only once the same "until" met it twice running: else junk now and
    // then would have the walks skip, poll after poll, all above it, and
    // the walk going on would never come round.
    if (!marks_.junk_at && end_.pages > 1 && marks_.junk_once != hi) {
      marks_.junk_once = hi;
      return finish(below);
    }
    marks_.junk_once.reset();
    marks_.junk_at = std::min(marks_.junk_at.value_or(hi), hi);
    if (marks_.clean_to >= marks_.junk_at) marks_.clean_to.reset();
    if (auto next = next_probe()) return finish(next);
    marks_.junk_at.reset();
    marks_.clean_to.reset();
    return finish(hi > low_ ? Cursor{hi - 1} : std::nullopt);
  }
  if (sent >= limit && below && below == filter_.until && streamed_ != below && *below <= ceiling_) {
    // As many as asked, all of the "until" second: asking again from it
    // would bring the same. That second is read alone.
    alone_ = true;
  } else if (page.forging) {
    on_from(below.value_or(ceiling_));
  } else if (whole && span_floor_ && *span_floor_ > low_) {
    // All of a span whose count moved: on below it.
    filter_.until = *span_floor_ - 1;
    span_floor_.reset();
    streamed_.reset();
  } else if (whole) {
    // All the relay holds down to the floor came: nothing is left below.
    return finish(std::nullopt);
  } else if (fresh_ && newest_ == oldest_ && streamed_ != oldest_ && oldest_ <= ceiling_) {
    // Only one second came: the relay may hold more of it than it sent.
    alone_ = true;
    filter_.until = oldest_;
  } else if (fresh_) {
    // Ask again from the oldest second given: the relay may have cut its
    // answer inside that second.
    on_from(oldest_);
  } else if (filter_.until && oldest_ == *filter_.until && oldest_ > low_) {
    filter_.until = oldest_ - 1;  // that second was read whole
  } else if (!task_.from.until && !filter_.until && oldest_ != UINT64_MAX && oldest_ > ceiling_) {
    on_from(oldest_);  // the first answer gave only what is known, all dated ahead
  } else if (span_floor_ && *span_floor_ > low_) {
    // Nothing new of a span whose count moved says nothing of what lies
    // below it: on below its oldest second.
    filter_.until = *span_floor_ - 1;
    span_floor_.reset();
    streamed_.reset();
  } else {
    return finish(std::nullopt);  // nothing new came, or the window is covered
  }
  if (used() >= task_.cap) return finish(filter_.until);
  return std::nullopt;
}

bool RelayWalk::cut_goes_on(const sys::relay::Page& page) const {
  if (!fresh_ || poll_.relay->clock_now() >= task_.deadline) return false;
  return page.closed || answer_work_ >= kSureWhole;
}

bool RelayWalk::slow_and_known(const sys::relay::Page& page) const {
  return !page.closed && answer_work_ == 0 && answer_fresh_ >= kSureWhole &&
         poll_.relay->clock_now() < task_.deadline;
}

// A page is sized so that reading it leaves most of a walk's budget to
// opening what it brought. Where reading one took more than a quarter of
// the budget (a slower machine, costlier frames), the next asks as many as
// the budget reads and opens, as this answer cost: its reading, and the
// opening of each new wrap (or what it would have cost, for those left
// for want of budget). Else it may ask as many as a quarter of the budget
// reads, so a page of wraps known already, which costs reading alone,
// grows back.
void RelayWalk::size_pages(std::size_t sent, std::uint64_t limit, Spent reading) {
  // The sweep's budget is spread over its pages.
  if (sent == 0 || task_.skip || !task_.sizes_pages || task_.cap <= Spent::zero()) return;
  const auto scaled = [&](Spent cost) {
    if (cost <= Spent::zero()) return kPageLimit;
    const double n = static_cast<double>(limit) * static_cast<double>(task_.cap.count()) /
                     static_cast<double>(cost.count());
    return n >= static_cast<double>(kPageLimit) ? kPageLimit : std::max(kMinPageLimit, static_cast<std::uint64_t>(n));
  };
  if (reading * 4 <= task_.cap) {
    marks_.page = std::max(marks_.page, scaled(reading * 4));
    return;
  }
  const Spent per_open =
      answer_opened_ > 0 ? opening_ / static_cast<long>(answer_opened_) : reading / static_cast<long>(sent);
  marks_.page = scaled(reading + opening_ + per_open * static_cast<long>(answer_deferred_));
}

std::expected<End, sys::relay::RelayIoError> RelayWalk::run() {
  if (task_.cap <= Spent::zero() || task_.pages == 0) {
    end_.resume = task_.from;
    return end_;
  }
  start();
  while (end_.pages < task_.pages) {
    // The walk going on reads again only what a relay that counts says has
    // changed; the walk from the newest, the band about now, every time.
    if (task_.from.until && !alone_ && !span_floor_ && pass_counted()) return finish(std::nullopt);
    if (reread_spent()) return finish_spent();
    if (poll_.relay->clock_now() >= task_.deadline) {
      end_.timed_out = true;
      return finish(filter_.until);
    }
    const sys::relay::Filter asked = next_ask();
    const Spent asking = poll_.cpu->now();
    auto page = poll_.relay->query_page(url_, asked, options_);
    const Spent reading = std::max(Spent::zero(), poll_.cpu->now() - asking - opening_);
    end_.spent += reading;
    ++end_.pages;
    ++poll_.out.stats.pages;
    if (!page) return std::unexpected(std::move(page.error()));
    if (task_.skip)
      for (auto e = page->events.rbegin(); e != page->events.rend(); ++e) take(*e);
    else
      for (auto& e : page->events) take(e);
    pass_failures(*page);
    if (page->timed_out) ++poll_.out.stats.timed_out;
    // How many the relay sent: as many as were asked says the relay
    // answers that many in full; fewer, below the most it ever answered in
    // full, that it sent all it holds of what was asked.
    const std::size_t sent =
        (alone_ ? answer_events_ : page->events.size()) + page->forged.size() + page->refused_frames.size();
    if (sent >= *asked.limit) {
      marks_.full = std::max(marks_.full, *asked.limit);
      marks_.full_bytes = std::max(marks_.full_bytes, page->bytes);
    }
    // By bytes too, where the port counts them: a relay may end an answer of
    // a few large wraps on a budget of bytes and say it has sent all. Its
    // full answers fit in that budget, and it stops before a wrap that
    // would not: an answer that left less than the largest message free
    // under a full one may have been cut there.
    const bool under_bytes =
        marks_.full_bytes == 0 || page->bytes + sys::relay::kMaxMessageBytes <= marks_.full_bytes;
    const bool whole = !page->timed_out && !page->forging && sent < *asked.limit && sent < marks_.full &&
                       sent < kSureWhole && under_bytes;
    if (!alone_) size_pages(sent, *asked.limit, reading);
    // An answer ended by failures that name nothing to pass them by (frames
    // that gave it nothing, or names with no date met twice running with
    // nothing passed: fresh junk on every answer) is junk: it cost its
    // reading, so a relay sending it is asked nothing more in this poll,
    // and the next goes on from where this answer stopped.
    bool named = !page->forged.empty(), passed_some = false, dated = false;
    for (const auto& f : page->refused_frames) {
      dated = dated || f.created_at.has_value();
      passed_some = passed_some || f.known;
      named = named || !f.known;
    }
    const bool undated = page->forging && page->forged.empty() && !dated && !passed_some;
    const bool junk = page->forging && (!named || (undated && undated_before_));
    undated_before_ = undated && named;
    charge(*page);
    count_span(asked, *page, whole && !junk);
    const bool nothing_new = answer_work_ == 0 && answer_new_failed_ == 0;
    auto ended = alone_ ? after_second_alone(*page, junk) : after_answer(*page, junk, whole, sent, *asked.limit);
    if (ended) return std::move(*ended);
    // The band about now is the first answer, and its second alone where
    // it was all of one.
    // An answer of wraps met before alone, all of one second, brought no
    // news of now: its second alone is read again as any other is.
    if (band_ && (!alone_ || nothing_new)) band_ = false;
    // Once half the bytes for reading again are spent, the walk from the
    // newest leaves what lies below an answer of wraps met before to the
    // walk going on: read again from the top every poll, it would spend
    // them all on the same wraps each time.
    if (task_.reread && !task_.from.until && !band_ && nothing_new && *task_.reread <= task_.reread_half &&
        !above_waiting())
      return finish_spent();
  }
  return finish(filter_.until);
}

}  // namespace tavrin::transport::walk
