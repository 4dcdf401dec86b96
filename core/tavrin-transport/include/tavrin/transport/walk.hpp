#pragma once
// One walk down one relay's gift wraps to the machine, as a poll takes it:
// where it starts, what each answer asks, what it opens, passes or leaves,
// and where the next walk goes on. The poll (TavrinTransport::poll_wraps)
// decides which walks run, in what order and with what share of its
// budget; each walk, given a relay's marks, reads on from them by these
// steps alone, so what it asks next, and why, is here and can be tried
// against any relay port.
//
// A walk asks pages down in time ("until") from its start:
// - the walk from the newest opens nothing dated past a few minutes ahead
//   of now (the ceiling: a guardian's clock may run ahead of ours) and goes
//   on from there, so what anyone dates further ahead never stands before
//   a message dated now;
// - a walk going on starts at its mark, the top of the window when it has
//   none, and reads through whatever is dated ahead;
// - each page asks as many events as the last answers showed the walk can
//   read and open within its budget, at most kPageLimit; one that brings
//   fewer than that, than the relay ever answered in full and than
//   kSureWhole, in bytes short of its largest full answer by a message at
//   its largest, held all there was, down to the walk's floor;
// - an answer the relay or the line cut short (no EOSE) is walked on below
//   where it stopped, within the walk's time: one cut at a deadline only
//   when it brought kSureWhole wraps to open, so a relay that drips costs
//   one answer's time; one cut at a deadline with as many wraps all dealt
//   with already ends the walk but not the relay's part of the poll;
// - a page of one second only, or as many as asked all of the "until"
//   second, is followed by that second alone (kSecondLimit, read as a
//   stream): no query can page inside one second; a read of it that is cut
//   passes the second with the ids read remembered, and the walk goes on
//   below it (later walks come to it again from above);
// - forgeries are passed by id and frames refused unread by their names,
//   from then on; answers ending in junk end the relay's part of the poll;
// - it stops when its budget (the polling thread's CPU time, reading and
//   opening), its pages or its time are spent, or the window is covered,
//   and leaves a mark: the newest wrap it had no budget for, else the next
//   "until", with the ids of that second it has dealt with;
// - the wraps it reads again, met before, spend the relay's bytes for
//   reading again in that poll (Task::reread). Once they are spent it asks
//   no more, past the band about now (the first answer of the walk from
//   the newest, and that second alone where the answer was all of one
//   and brought something new), and no answer asks more wraps met before
//   than they pay for, the band's first too, unless what it asks reaches
//   down to wraps left for want of budget or its last answer brought more
//   new wraps than wraps met before: new work is bounded by the budget,
//   not the bytes. Once half of them are spent,
//   a walk from the newest ends, past that band, at an answer that brought
//   nothing new: what lies below it is read again by the walk going on,
//   whose mark goes round the window over the polls by as much as those
//   bytes read each time. No answer is cut for them: a second read alone
//   is read whole, and a mark left before one says so; one that may cost
//   more than the bytes left is started only by the walk going on, from
//   its mark, with the poll's bytes whole (RelayMarks::alone_bytes);
// - where the relay answers NIP-45 COUNT, a walk going on leaves unread the
//   spans below it that a walk read whole, with nothing left unopened,
//   while their count has not moved (for kCountedFor at most); a span
//   whose count moved is read down to its oldest second, and the walk
//   goes on below it by count again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/relay.hpp"
#include "tavrin/transport/cpu_clock.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/wrap_memory.hpp"

namespace tavrin::transport {

// What one poll of the gift wraps cost.
struct WrapPollStats {
  std::size_t pages = 0;       // relay answers asked for
  std::size_t opened = 0;      // wraps opened past their own signature
  std::size_t remembered = 0;  // wraps answered from memory, opened by an earlier poll
  std::size_t deferred = 0;    // wraps left for a later poll: no budget left
  std::size_t timed_out = 0;   // relay answers that ended at a deadline
};

// Which rumors a poll is after: what it answers with and what the memory
// keeps. A transport serves one of them for its whole life.
enum class WrapInterest {
  // Grants, clauses, usage syncs and releases carrying id and sig, sealed
  // by the guardian.
  GuardianMessages,
  // Pairing offers (kind 31117), signed or not, sealed by anyone.
  PairOffers,
};

// The wraps of one poll that opened to a rumor it is after, in the order
// met (relay by relay, each walk newest first as the relay sent them).
struct WrapPoll {
  std::vector<Unwrapped> opened;
  WrapPollStats stats;
};


namespace walk {

using Cursor = std::optional<std::uint64_t>;
using Spent = std::chrono::nanoseconds;

// The "limit" of a page: no more than the relay client keeps of one answer
// (1,024). Without one a relay answers with its own default (a hundred, on
// some), or with all it holds below the "until", which it may still be
// sending to the closed connection when the next page is asked.
inline constexpr std::uint64_t kPageLimit = 1000;
// The least "limit" of a page sized to the walk's budget.
inline constexpr std::uint64_t kMinPageLimit = 16;
// The "limit" asked with a second read alone. A relay cuts it to its own
// cap, and no query can page inside one second: past that cap, what the
// relay sends of the second is all it ever will.
inline constexpr std::uint64_t kSecondLimit = 5000;
// Most new ids one answer for one second alone gives the walk: a relay that
// streams more than it was asked for is taken to hold no more of it.
inline constexpr std::size_t kMaxSecondIds = 2 * kSecondLimit;
// Most wraps of one second a mark holds; a relay that keeps giving new
// ones in one second costs its own walk re-opened wraps past that.
inline constexpr std::size_t kMaxMarkIds = 8192;
// An answer with fewer than asked and than the relay ever answered in full
// holds all there was only when it is smaller than this: a relay may end a
// larger one early on a budget of its own (time, bytes) and still say it
// has sent all, and the walk reads on below it.
inline constexpr std::size_t kSureWhole = 100;
// How far ahead of our clock the walk from the newest opens wraps.
inline constexpr std::uint64_t kClockSlack = 300;
// How long a span read whole may be left unread again on its count alone,
// from when it was read (seconds of the poll's clock): a relay may forget
// old wraps as new ones dated among them come, leaving the number as it
// was; read again this often, none is left for longer.
inline constexpr std::uint64_t kCountedFor = 3600;
// Most spans a relay's walks remember the counts of, and most counts one
// walk asks.
inline constexpr std::size_t kMaxCounted = 4096;
inline constexpr std::size_t kMaxCountsPerWalk = 24;

// A span of the window a walk read whole, from `lo` up to the second it
// is kept under: how many events the relay sent of it, and when.
struct Counted {
  std::uint64_t lo = 0;
  std::uint64_t count = 0;
  std::uint64_t at = 0;
  // Of its wraps, those left for want of budget and not opened since: it
  // stands on its count only once there are none.
  std::uint64_t left = 0;
};

// Where a walk goes on: the "until" of its next answer (none: from the
// newest) and the wraps of that second it has dealt with already,
// forgeries included, so that going on costs no wrap a second opening or
// check, whatever the memory has forgotten.
struct Mark {
  Cursor until;
  std::set<EventId> done;
  // The walk stopped, for want of bytes, before reading that second
  // alone: the next starts with it, rather than with a page of it that
  // would bring the same.
  bool alone = false;
  // The oldest second of a counted span whose count moved, that the walk
  // reads down to before it goes on by count again.
  Cursor floor;
};

// What the walks of one relay keep from poll to poll.
struct RelayMarks {
  // The walk going on, and whether it goes first in the next poll.
  Mark going_on;
  bool going_on_first = false;
  // Where the last walk from the newest stopped (no "until": it met
  // everything, or has not run), and the sweep below it: where it goes on
  // (no "until": from under the newest), and the pages it has read since
  // it last started.
  Mark under_newest;
  Mark sweep;
  std::size_t swept = 0;
  // Frames that name no date end answers above some second: the walk from
  // the newest searches for it by its "until". Answers up to `clean_to`
  // began with no such frame; the one up to `junk_at` did. `junk_once`:
  // the "until" whose answer last began with them below clean ones, while
  // no search is on; the search starts if it does so again.
  Cursor clean_to;
  Cursor junk_at;
  Cursor junk_once;
  // The last walk from the newest met wraps dated past its ceiling, or
  // ran out of time before it read all there is: the walks from the
  // newest ask from the ceiling, leaving what lies above it to the walk
  // going on, until that walk is below it. Else a relay holding more above
  // the ceiling than it sends in one answer's time would cost every walk
  // from the newest its deadline, and the band about now would never be
  // read.
  bool ahead = false;
  // The largest "limit" the relay has answered with as many events, its
  // cap as far as known: an answer with fewer than both held all that was
  // asked for.
  std::uint64_t full = 0;
  // The most bytes of an answer that held as many as asked: a relay that
  // ends its answers on a budget of bytes of its own sends no more, and
  // falls short of it by less than the largest message, however few the
  // wraps; such an answer is not taken as all it holds.
  std::size_t full_bytes = 0;
  // The "limit" of the next page: as many wraps as the last answers showed
  // a walk can read and open within its budget, so that a slower machine
  // (or a relay of costlier wraps) asks fewer rather than spending its
  // budget reading what it cannot open, poll after poll.
  std::uint64_t page = kPageLimit;
  // What a wrap read again has cost the line, as the last answer of them
  // showed: it sizes the pages the bytes for reading again still pay for.
  std::size_t again_bytes = 0;
  // The last second read alone, and what reading it cost the line: past
  // the band about now, only the walk going on, from its own mark, starts
  // a second alone with fewer bytes for reading again left than it may
  // cost, so a second dearer than the bound is read once a round of that
  // walk, not by every walk that meets it.
  Cursor alone_at;
  std::size_t alone_bytes = 0;
  // The oldest wrap the last poll met and left for want of budget: walks
  // read down to it whatever bytes for reading again are left, as they do
  // to those left earlier in the same poll (PollShared::left).
  Cursor waiting;
  // Spans read whole, by their newest second: where the relay answers
  // NIP-45 COUNT, the walk going on leaves one unread again while its
  // count has not moved (for kCountedFor at most).
  // None overlaps another.
  std::map<std::uint64_t, Counted> counted;
  // The poll time until which the relay is not asked to count: it gave no
  // count last time.
  std::uint64_t no_count_until = 0;
};

// How one walk ended.
struct End {
  // Where a walk going on would start: the newest wrap it had no budget
  // for, else the "until" of the answer it would have asked for next. No
  // "until" when it reached the start of the window with nothing left.
  Mark resume;
  std::size_t pages = 0;
  std::size_t opened = 0;
  Spent spent{};  // the polling thread's CPU time it took, reading included
  // An answer ended at a deadline or in junk, or no time was left: the
  // relay is asked nothing more in this poll.
  bool timed_out = false;
  // The walk from the newest left what is dated past the ceiling to the
  // walk going on.
  bool skipped = false;
};

// What the walks of one poll share: its inputs, and what it has met.
struct PollShared {
  std::uint64_t since = 0;
  std::uint64_t now = 0;
  std::uint64_t latest = 0;  // the latest date a wrap may carry
  std::uint64_t max_age = 0;
  WrapInterest interest = WrapInterest::GuardianMessages;
  PubKey guardian;
  PubKey machine;
  const crypto::Bytes32* machine_secret = nullptr;
  const crypto::Bytes32* relay_key = nullptr;  // keys the memory of passed frames per relay
  sys::relay::RelayTransport* relay = nullptr;
  const CpuClock* cpu = nullptr;
  WrapMemory* memory = nullptr;  // wraps opened
  WrapMemory* passed = nullptr;  // forgeries and frames refused unread, per relay
  WrapPoll out;
  std::set<EventId> seen;        // answered in this poll: the first arrival wins
  std::set<EventId> opened_now;  // opened by this poll
  std::set<EventId> deferred;    // met, not yet opened for want of budget
  // The wraps met in this poll and left for want of budget, not opened
  // since: each one's relay and date, and each relay's dates.
  std::map<EventId, std::pair<std::string, std::uint64_t>> left;
  std::map<std::string, std::multiset<std::uint64_t>> left_dates;
  void leave(const std::string& url, const EventId& id, std::uint64_t at) {
    if (left.emplace(id, std::pair(url, at)).second) left_dates[url].insert(at);
  }
  void opened_left(const EventId& id) {
    const auto it = left.find(id);
    if (it == left.end()) return;
    auto& dates = left_dates[it->second.first];
    dates.erase(dates.find(it->second.second));
    left.erase(it);
  }
  // The oldest wrap of a relay's left, if any.
  Cursor oldest_left(const std::string& url) const {
    const auto it = left_dates.find(url);
    return it == left_dates.end() || it->second.empty() ? Cursor{} : Cursor{*it->second.begin()};
  }
  // Each relay's frames that give its answers nothing, over the whole poll.
  std::map<std::string, sys::relay::IdleAllowance> idle;
};

// What one walk is asked to do.
struct Task {
  Mark from;               // no "until": the walk from the newest
  std::size_t pages = 0;   // most answers
  Spent cap{};             // most CPU time
  std::chrono::steady_clock::time_point deadline{};  // on the relay port's clock
  std::uint64_t floor = 0;  // the oldest date read (or the poll's since, when later)
  // Passes the wraps it has no budget for, leaving them to the walk going
  // on, and spreads its budget over its pages, each answer's oldest wraps
  // first, so that it reaches below a band of wraps to open.
  bool skip = false;
  // Its answers size the relay's pages from then on: not so for a walk on
  // what the other relays left of the budget, which says nothing of what a
  // poll can open.
  bool sizes_pages = true;
  // The bytes this relay's walks may still spend in this poll reading
  // again wraps met before (none: no bound), counted down as answers
  // bring them. What is new costs the CPU budget instead; frames that do
  // not read cost the relay's own part of the poll.
  std::size_t* reread = nullptr;
  // Past the band about now, the walk from the newest ends at an answer
  // that brought nothing new once no more than this is left of them.
  std::size_t reread_half = 0;
  // What the relay's bytes for reading again are when the poll begins: a
  // walk going on that still has them all reads its mark's second alone
  // however dear it was, so such a second is read once a round.
  std::size_t reread_whole = 0;
};

class RelayWalk {
 public:
  RelayWalk(PollShared& poll, std::string url, RelayMarks& marks, Task task);
  RelayWalk(const RelayWalk&) = delete;
  RelayWalk& operator=(const RelayWalk&) = delete;

  // Walks until one of its bounds; a relay port's error ends it.
  std::expected<End, sys::relay::RelayIoError> run();

 private:
  // Where the first answer starts: the mark, a probe below frames that
  // name no date, or the ceiling.
  void start();
  // The next "until" of the search below such frames, if any is left.
  Cursor next_probe() const;
  // The filter and options of the next answer, and its budget.
  sys::relay::Filter next_ask();
  // One wrap of an answer; false once it is one this walk has no budget
  // for, after which nothing more of a stream is wanted.
  bool take(const sys::relay::CheckedEvent& e);
  bool was_forged(const EventId& id) const;
  // Forgeries and refused frames of an answer, passed from then on.
  void pass_failures(const sys::relay::Page& page);
  // What the walk does after an answer: nothing (ask the next), or end.
  std::optional<End> after_second_alone(const sys::relay::Page& page, bool junk);
  std::optional<End> after_answer(const sys::relay::Page& page, bool junk, bool whole, std::size_t sent,
                                  std::uint64_t limit);
  // Leaves unread again the spans below the next "until" that were read
  // whole and whose count has not moved, going on below them; true when
  // that covered the window.
  bool pass_counted();
  // Remembers the span of the window the answer just read holds whole.
  void count_span(const sys::relay::Filter& asked, const sys::relay::Page& page, bool whole);
  // Charges what the answer just read brought again to Task::reread.
  void charge(const sys::relay::Page& page);
  // Whether the bytes for reading again are spent, for a walk past the
  // band about now.
  bool reread_spent() const;
  // Whether what it asks next reaches down to wraps left for want of
  // budget, in this poll or the last: reading to them is new work's.
  bool above_waiting() const;
  // The walk's mark where its bytes for reading again ran out.
  End finish_spent();
  // What the answer just read showed of the page a walk can afford.
  void size_pages(std::size_t sent, std::uint64_t limit, Spent reading);
  // Whether an answer cut short (no EOSE) is walked on below.
  bool cut_goes_on(const sys::relay::Page& page) const;
  // Whether an answer cut at a deadline held many wraps and none new to
  // the memory: the line is slow, not the relay dripping.
  bool slow_and_known(const sys::relay::Page& page) const;
  // Ends the walk with its mark at `below`, or the newest wrap deferred.
  End finish(Cursor below);
  void on_from(std::uint64_t until);
  Spent used() const { return end_.spent; }
  crypto::Bytes32 key_for(std::string_view what) const;

  PollShared& poll_;
  std::string url_;
  RelayMarks& marks_;
  Task task_;
  std::uint64_t low_ = 0;      // the oldest date read
  std::uint64_t ceiling_ = 0;  // the latest, for the walk from the newest
  crypto::Bytes32 forged_key_{}, frame_key_{};
  End end_;
  sys::relay::Filter filter_;
  sys::relay::PageOptions options_;
  Cursor probing_;
  std::set<EventId> looked_;         // every id this walk was given, valid or not
  std::set<EventId> looked_failed_;  // every forgery and refused frame, by its name
  std::vector<std::pair<std::uint64_t, EventId>> handled_;  // met and dealt with, or left for want of budget
  // Ids the relay may send again that this walk has dealt with: those of
  // the mark's second, and forgeries it has met; read unchecked, free.
  std::set<EventId> passed_ids_;
  Cursor newest_deferred_;
  Cursor streamed_;  // the second last read whole alone
  bool alone_ = false;   // the next answer is the "until" second alone
  bool undated_before_ = false;  // the last answer ended in names with no date, none passed
  // Of the answer being read.
  bool fresh_ = false;
  Spent page_cap_{};
  Spent opening_{};
  std::size_t answer_ids_ = 0;
  std::size_t answer_events_ = 0;
  std::size_t answer_opened_ = 0;
  std::size_t answer_deferred_ = 0;
  std::size_t answer_fresh_ = 0;   // new to this walk
  std::size_t answer_work_ = 0;    // new to the memory: opened, deferred or passed on
  std::size_t answer_new_failed_ = 0;  // forgeries and refused frames new to the walk or memory
  std::size_t answer_again_ = 0;   // wraps met before, brought again
  std::size_t answer_again_bytes_ = 0;
  bool band_ = false;  // the answers of the band about now are being read
  std::uint64_t oldest_ = UINT64_MAX, newest_ = 0;
  std::vector<std::uint64_t> answer_dates_;  // of each event, forgery and dated frame
  std::vector<std::uint64_t> answer_left_;  // dates of the answer's wraps left for want of budget
  std::size_t counts_asked_ = 0;
  // The oldest second of a counted span whose count moved: the walk reads
  // it alone, down to there, and goes on below it by count again.
  Cursor span_floor_;
};

}  // namespace walk
}  // namespace tavrin::transport
