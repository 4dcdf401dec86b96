#pragma once
// The request broker: every request the computer has put to the guardian,
// carried through its lifecycle, and the poll pass that brings in the
// guardian's releases, clauses, usage syncs, curator lists and grants.
//
// Locks: the "state lock" guards the request map and the poll cursor and is
// held only for map and cursor work and for pruning. Writes of request
// records go through one record writer at a time, which also puts the
// written state into the map, so that the disk and the map always change in
// the same order and a sink listener always reads the state it was told
// about. The writer never waits on anything but the pending store and the
// state lock; nothing is awaited while either is held.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/op.hpp"
#include "tavrin/spine/enactor.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"
#include "tavrin/sys/named_lock.hpp"
#include "tavrin/spine/lifecycle.hpp"
#include "tavrin/spine/ports.hpp"
#include "tavrin/spine/transport_facade.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/layer.hpp"
#include "tavrin/transport/entropy.hpp"

namespace tavrin::spine {

class BrokerError {
 public:
  enum class Kind { InvalidRequest, NotPaired, System, Stopped, Unsent };
  static BrokerError invalid_request(std::string m) { return BrokerError(Kind::InvalidRequest, std::move(m), {}); }
  static BrokerError not_paired() { return BrokerError(Kind::NotPaired, {}, {}); }
  static BrokerError system(sys::SysError e) { return BrokerError(Kind::System, {}, std::move(e)); }
  static BrokerError stopped() { return BrokerError(Kind::Stopped, {}, {}); }
  // The request was made but not sent; `m` says what failed.
  static BrokerError unsent(std::string m) { return BrokerError(Kind::Unsent, std::move(m), {}); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<sys::SysError>& sys_error() const { return sys_; }
  // "invalid request: {}", "not paired", "system error: {}", "broker
  // stopped", and an unsent request's message as it stands
  std::string to_string() const;

 private:
  BrokerError(Kind k, std::string m, std::optional<sys::SysError> e)
      : kind_(k), message_(std::move(m)), sys_(std::move(e)) {}
  Kind kind_;
  std::string message_;
  std::optional<sys::SysError> sys_;
};

namespace broker {

// Terminal records kept after a prune.
inline constexpr std::size_t kKeepTerminal = 256;
// Pending requests one caller may hold (callers without a uid count
// together); the next submission is refused before anything is stored.
inline constexpr std::size_t kMaxWaitingPerCaller = 64;
// Requests one caller may make in any window of kSubmitWindowSecs, whatever
// became of them (cancelled ones count), so that no account can flood the
// guardian.
inline constexpr std::size_t kMaxSubmittedPerWindow = 64;
inline constexpr std::uint64_t kSubmitWindowSecs = 3600;
// How far the poll cursor trails the last completed pass.
inline constexpr std::uint64_t kCursorLagSecs = 172800;
// Detail of a record found "enacting" when the broker is built.
inline constexpr const char* kInterruptedDetail = "interrupted before completion; please re-request";
inline constexpr const char* kWaitingDetail = "waiting for approval";
// Detail of a request whose event could not be made (and so never left).
inline constexpr const char* kUnsentDetail = "the request could not be sent to the guardian";
// The same when the request was made and no relay took it.
inline constexpr const char* kNoRelayDetail =
    "The request wasn't sent: none of the guardian's relays could be reached or took it. Try again later.";

struct State {
  std::map<std::string, RequestRecord> requests;  // by 64-digit id
  std::uint64_t since = 0;                         // the poll cursor
};

// Removes the oldest terminal records (created_at, then key) beyond `keep`,
// from the map and then from the store; a failed removal is ignored.
void prune_terminal_records(std::map<std::string, RequestRecord>& requests, sys::PendingStore& store,
                            std::size_t keep);

}  // namespace broker

class Broker {
 public:
  // Reloads the stored requests (records found "enacting" come back
  // "failed" and are written back), sets the cursor to 0 and prunes.
  Broker(std::unique_ptr<sys::SystemLayer> system, std::unique_ptr<TransportFacade> transport,
         std::unique_ptr<transport::Entropy> entropy, EnactorRegistry registry, std::unique_ptr<EventSink> sink,
         const primitives::PubKey& subject);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A new request for a local caller: stored "pending", published, reported.
  // Refused as an invalid request when params is no object or room_for
  // refuses. When its event cannot be made, the stored request becomes
  // "failed" (kUnsentDetail), is reported, and the call fails with that
  // detail.
  std::expected<std::string, BrokerError> submit_as(std::optional<std::uint32_t> caller_uid, proto::OpType op,
                                                    const primitives::json::Value& params,
                                                    std::optional<std::string> source_path);
  // Whether the caller may submit now: fewer than kMaxWaitingPerCaller
  // pending requests and fewer than kMaxSubmittedPerWindow made in the last
  // kSubmitWindowSecs (callers without a uid count together). A cheap
  // look, for refusing before costly work; submit_as checks again.
  std::expected<void, BrokerError> room_for(std::optional<std::uint32_t> caller_uid);
  // One poll pass; true when a guardian release was applied.
  bool poll_once();
  // Where an allowed "time.extend" learns whether its time can be used now
  // (set before the broker is shared).
  void hold_time_with(std::shared_ptr<GrantHold> hold) { hold_ = std::move(hold); }
  // The kept records among these ids (64-digit request ids) whose effect is
  // now in place become plainly "enacted", each with its "enacted" audit.
  void settle_kept(const std::vector<std::string>& req_ids, std::uint64_t now);
  // The kept records among these ids whose grants ran out unused become
  // "expired", with `why` as their detail and a "failed" audit.
  void settle_lapsed(const std::vector<std::string>& req_ids, std::uint64_t now, const std::string& why);
  // One record by id, or (empty id) all of them, newest first.
  std::vector<RequestRecord> status(std::string_view req_id);
  // All records for root, else the caller's own; the first `limit` (0: all).
  std::vector<RequestRecord> list_for(std::uint32_t uid, std::size_t limit);
  // Cancels a pending request of the caller (any for root).
  bool cancel_as(std::uint32_t uid, std::string_view req_id);
  // Writes the record to the pending store under its id.
  std::expected<void, BrokerError> persist(const RequestRecord& record);
  void prune_terminal();
  // The pairing's "paired_at"; 0 when it cannot be read.
  std::uint64_t paired_at();

  // The poll cursor (for the runtime's diagnostics and tests).
  std::uint64_t since();
  const primitives::PubKey& subject() const { return subject_; }

 private:
  std::expected<void, BrokerError> room_for(std::optional<std::uint32_t> caller_uid, std::uint64_t now);
  bool on_release(const primitives::NostrEvent& event, std::uint64_t now);
  void on_clause(const primitives::NostrEvent& event);
  void on_usage_sync(const primitives::NostrEvent& event);
  void on_grant(const primitives::NostrEvent& event);
  // Writes the record and puts it into the map, under the record writer.
  void commit(const std::string& key, const RequestRecord& record);
  // Steps each kept record among `req_ids` with `event`, its detail set to
  // `detail`.
  void settle(const std::vector<std::string>& req_ids, std::uint64_t now, const lifecycle::Event& event,
              const std::optional<std::string>& detail);
  // Carries out one lifecycle step on `record`; returns the grant to enact
  // when the step asks for one.
  std::optional<verify::VerifiedGrant> run_step(const std::string& key, RequestRecord& record,
                                                const lifecycle::Event& event, std::uint64_t at);

  std::unique_ptr<sys::SystemLayer> system_;
  std::unique_ptr<TransportFacade> transport_;
  std::unique_ptr<transport::Entropy> entropy_;
  EnactorRegistry registry_;
  std::unique_ptr<EventSink> sink_;
  primitives::PubKey subject_;
  std::shared_ptr<GrantHold> hold_;
  std::mutex writer_;  // one record write at a time; taken before the state lock
  sys::Guarded<broker::State> state_{"state lock"};
};

}  // namespace tavrin::spine
