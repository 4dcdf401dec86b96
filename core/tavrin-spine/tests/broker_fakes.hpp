/*
 * Supplies test doubles for the broker's ports. A mutex-guarded Journal collects one line per
 * notable event from the fakes, so tests can check the order of persists, notifications,
 * enactments and audits. TestSystem runs real stores on a temporary root with a settable clock and
 * a pending store that journals its writes. FakeFacade runs two real transports over in-memory
 * relays, one that carries requests and one that a Guardian gift-wraps events onto for the polls
 * to open. Keys come from hashed labels and random bytes from counters, so ids, nonces and wraps
 * repeat from run to run.
 */
#pragma once
// Fakes behind the broker's ports, and a guardian that signs and gift-wraps
// real events to the device.

#include "sys_forwarding_system.hpp"
#include "sys_temp_dir.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/proto/clause.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/proto/usage_sync.hpp"
#include "tavrin/spine/broker.hpp"
#include "tavrin/sys/layer.hpp"
#include "tavrin/transport/nip59.hpp"
#include "tavrin/transport/transport.hpp"

namespace tavrin::spine::testing {

using primitives::NostrEvent;
using primitives::PubKey;
namespace json = primitives::json;
using sys::testing::TempDir;
using sys::testing::slurp;
using sys::testing::spit;

// The same label always yields the same secret, so keys match across harnesses and runs.
inline crypto::Bytes32 secret_for(std::string_view label) { return crypto::sha256(label); }
// The x-only public key of a secret, as a PubKey.
inline PubKey pub_of(const crypto::Bytes32& secret) { return PubKey::from_bytes(*crypto::xonly_pubkey(secret)); }

// What happened, in order, across the fakes.
class Journal {
 public:
  // Guarded by the mutex, so appends from broker threads and test code form one order.
  void add(std::string line) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so callers read it without holding the lock.
  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  // Empties the journal under the lock, so a test can check only what happens after this point.
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// Time is whatever the test stores in `now`; it reports no suspended seconds.
class FakeClock final : public sys::Clock {
 public:
  // The value is atomic, so a test can move time while broker threads read it.
  std::uint64_t now_utc() const override { return now.load(); }
  std::uint64_t suspended_secs() const override { return 0; }
  std::atomic<std::uint64_t> now{0};
};

// The real pending store, journalling each write with the record's state;
// it can be told to refuse writes, and it counts writes of one file running
// at the same time.
class RecordingPendingStore final : public sys::PendingStore {
 public:
  // Wraps a RealPendingStore on the given root, so files written through either path are the same
  // files.
  RecordingPendingStore(std::filesystem::path root, Journal& journal) : real_(std::move(root)), journal_(journal) {}
  // Journals "persist <state>" before the outcome is known, so the line also appears when the
  // write is refused; state is "?" when the JSON is no RequestRecord.
  sys::SysResult<void> put(std::string_view id, std::string_view json) override {
    const int inflight = ++inflight_;
    // Keeps the peak count of overlapping puts in max_inflight_.
    if (inflight > max_inflight_) max_inflight_ = inflight;
    std::string state = "?";
    if (auto rec = RequestRecord::from_json(json)) state = std::string(request_state_word(rec->state));
    journal_.add("persist " + state);
    sys::SysResult<void> r;
    if (fail_puts)
      r = std::unexpected(sys::SysError::io("disk full"));
    else {
      // Yielding widens the window in which a second put can overlap this one.
      std::this_thread::yield();
      r = real_.put(id, json);
    }
    // Decremented on both the refused and the real path, so the count returns to zero after each
    // put.
    --inflight_;
    return r;
  }
  // Listing and removal pass straight through without journal lines.
  sys::SysResult<std::vector<std::pair<std::string, std::string>>> list() override { return real_.list(); }
  sys::SysResult<void> remove(std::string_view id) override { return real_.remove(id); }

  sys::RealPendingStore& real() { return real_; }
  std::atomic<bool> fail_puts{false};
  // Peak of puts running at once; 1 means none overlapped.
  std::atomic<int> max_inflight_{0};

 private:
  sys::RealPendingStore real_;
  Journal& journal_;
  std::atomic<int> inflight_{0};
};

// Real stores on a temporary root, a settable clock and a journalling
// pending store.
class TestSystem final : public sys::testing::ForwardingSystem {
 public:
  // The inner system is built as a RealSystem, so the cast of inner() matches its type; the
  // pending store shares the same root.
  TestSystem(const std::filesystem::path& root, Journal& journal)
      : ForwardingSystem(std::make_unique<sys::RealSystem>(root)),
        real_(static_cast<sys::RealSystem&>(inner())),
        pending_(root, journal) {}
  // Both overrides hand out members of this object, so the broker sees the fake clock and the
  // journalling store.
  sys::Clock& clock() override { return clock_; }
  sys::PendingStore& pending_store() override { return pending_; }

  FakeClock clock_;
  sys::RealSystem& real_;
  RecordingPendingStore pending_;
};

// Bytes from a counter: byte i of the n-th draw is n.
class CounterEntropy final : public transport::Entropy {
 public:
  // Every byte of the n-th draw is n: the first draw gives 01 repeated, the second 02, wrapping
  // after 255 draws through the cast.
  void fill(std::span<std::uint8_t> buffer) override {
    const auto n = static_cast<std::uint8_t>(++draws);
    for (auto& b : buffer) b = n;
  }
  std::atomic<int> draws{0};
};

// An in-memory relay: keeps what is published, answers queries by filter.
class MemRelay final : public sys::relay::RelayTransport {
 public:
  // Every event is kept, and every publish reports one relay that took it.
  std::vector<std::pair<std::string, sys::relay::PublishOutcome>> publish(const NostrEvent& e) override {
    std::lock_guard g(m_);
    events_.push_back(e);
    return {{"wss://mem.test", sys::relay::PublishOutcome::sent()}};
  }
  // Returns matching events in the order they were published and never reports an error.
  std::expected<std::vector<NostrEvent>, sys::relay::RelayIoError> query(const sys::relay::Filter& f) override {
    std::lock_guard g(m_);
    std::vector<NostrEvent> out;
    for (const auto& e : events_)
      if (f.matches(e)) out.push_back(e);
    return out;
  }
  std::vector<std::string> relays() const override { return {"wss://mem.test"}; }

 private:
  std::mutex m_;
  std::vector<NostrEvent> events_;
};

// The guardian side over a real transport and an in-memory relay: the inner
// polls open real gift wraps; publications and queries are recorded.
class FakeFacade final : public TransportFacade {
 public:
  // Both transports share the machine secret and guardian; requests go over their own relay
  // `sent_`, so they never appear among the events polled from relay_.
  FakeFacade(const crypto::Bytes32& machine_secret, const PubKey& guardian, Journal& journal)
      : transport_(relay_, entropy_, machine_secret, guardian),
        request_transport_(sent_, request_entropy_, machine_secret, guardian),
        guardian_(guardian),
        journal_(journal) {}

  // Wraps the request for real (to relays of its own), so that a payload
  // the real facade could not send is refused here too.
  RequestSent publish_request(std::string_view payload_json, std::uint64_t created_at) override {
    // The delay comes before wrapping and holds no lock, so concurrent publications overlap as
    // they would with a slow relay.
    if (const int ms = publish_delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    transport::Rumor rumor;
    rumor.pubkey = transport_.machine_pubkey();
    rumor.created_at = created_at;
    rumor.kind = primitives::kinds::kRequest;
    rumor.tags.push_back(primitives::kinds::marker_tag());
    rumor.content = std::string(payload_json);
    const auto outcomes = request_transport_.publish_rumor(rumor, created_at);
    // A lone outcome under the transport's local name is taken to mean the event was never made,
    // as happens with an oversize payload.
    if (outcomes.size() == 1 && outcomes[0].first == transport::TavrinTransport::kLocalName)
      return RequestSent::NotMade;
    // Checked after wrapping, so an unsendable payload still reports NotMade; only Sent requests
    // are recorded.
    if (relays_out_of_reach) return RequestSent::NoRelayTook;
    std::lock_guard g(m_);
    requests.emplace_back(std::string(payload_json), created_at);
    return RequestSent::Sent;
  }
  // Each poll reads one inner kind from relay_ through poll().
  transport::InnerEvents poll_grants(std::uint64_t since, std::uint64_t now) override {
    return poll(primitives::kinds::kGrant, since, now);
  }
  transport::InnerEvents poll_clauses(std::uint64_t since, std::uint64_t now) override {
    return poll(primitives::kinds::kClause, since, now);
  }
  transport::InnerEvents poll_usage_syncs(std::uint64_t since, std::uint64_t now) override {
    return poll(primitives::kinds::kUsageSync, since, now);
  }
  transport::InnerEvents poll_releases(std::uint64_t since, std::uint64_t now) override {
    return poll(primitives::kinds::kRelease, since, now);
  }
  // Records the curators and the since time, then returns whatever the test put in curator_answer.
  std::vector<transport::FetchedCuratorList> poll_curator_lists(const std::vector<PubKey>& curators,
                                                               std::uint64_t since) override {
    std::lock_guard g(m_);
    curator_queries.emplace_back(curators, since);
    return curator_answer;
  }
  // The journal line is "audit" followed by the second element of each two-element tag: tags
  // {{"op","x"},{"r"}} give "audit x".
  void emit_audit(const primitives::Tags& tags, std::uint64_t created_at) override {
    std::lock_guard g(m_);
    audits.emplace_back(tags, created_at);
    std::string line = "audit";
    for (const auto& t : tags)
      if (t.size() == 2) line += " " + t[1];
    journal_.add(line);
  }
  PubKey guardian_pubkey() const override { return guardian_; }
  PubKey machine_pubkey() const override { return transport_.machine_pubkey(); }

  MemRelay& relay() { return relay_; }

  // How long each publication takes, as a slow relay would.
  std::atomic<int> publish_delay_ms{0};
  // Every relay refuses requests, or cannot be reached.
  std::atomic<bool> relays_out_of_reach{false};
  // Guards requests, audits, curator_queries and polls.
  std::mutex m_;
  std::vector<std::pair<std::string, std::uint64_t>> requests;
  std::vector<std::pair<primitives::Tags, std::uint64_t>> audits;
  std::vector<std::pair<std::vector<PubKey>, std::uint64_t>> curator_queries;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> polls;  // (kind, since)
  std::vector<transport::FetchedCuratorList> curator_answer;

 private:
  // Records the kind and since time, then opens wraps on relay_; a transport error yields an empty
  // set of events.
  transport::InnerEvents poll(std::uint16_t kind, std::uint64_t since, std::uint64_t now) {
    {
      std::lock_guard g(m_);
      polls.emplace_back(kind, since);
    }
    return transport_.poll_inner(kind, since, now).value_or(transport::InnerEvents{});
  }

  MemRelay relay_;
  CounterEntropy entropy_;
  transport::TavrinTransport transport_;
  // Holds the gift-wrapped requests; nothing polls it.
  MemRelay sent_;
  CounterEntropy request_entropy_;
  transport::TavrinTransport request_transport_;
  PubKey guardian_;
  Journal& journal_;
};

class RecordingSink final : public EventSink {
 public:
  explicit RecordingSink(Journal& journal) : journal_(journal) {}
  // With a broker set, the record is read back before the lock is taken, so seen_in_map shows the
  // state stored at notification time, or "-" when none is found.
  void request_updated(std::string_view id, RequestState state) override {
    std::string seen = "-";
    if (Broker* b = broker.load()) {
      auto recs = b->status(id);
      if (!recs.empty()) seen = std::string(request_state_word(recs[0].state));
    }
    std::lock_guard g(m_);
    updates.emplace_back(std::string(id), state);
    seen_in_map.push_back(seen);
    journal_.add("notify " + std::string(request_state_word(state)));
  }
  // Lock-state changes are ignored.
  void lock_state_changed(bool, const std::optional<std::string>&) override {}

  // When set, each notification reads the record back through the broker.
  std::atomic<Broker*> broker{nullptr};
  std::mutex m_;
  std::vector<std::pair<std::string, RequestState>> updates;
  std::vector<std::string> seen_in_map;

 private:
  Journal& journal_;
};

// Answers from a script, one per call; the last answer repeats.
class ScriptedEnactor final : public Enactor {
 public:
  ScriptedEnactor(proto::OpType op, std::vector<EnactResult> script, Journal& journal)
      : op_(op), script_(std::move(script)), journal_(journal) {}
  proto::OpType op() const override { return op_; }
  // Picks answer min(calls, size-1): a script {A, B} answers A, B, B, B.
  EnactResult enact(const verify::VerifiedGrant&, const EnactContext& ctx) override {
    journal_.add("enact");
    contexts.push_back(ctx);
    const std::size_t i = std::min<std::size_t>(calls++, script_.size() - 1);
    return script_[i];
  }
  std::atomic<std::size_t> calls{0};
  std::vector<EnactContext> contexts;

 private:
  proto::OpType op_;
  std::vector<EnactResult> script_;
  Journal& journal_;
};

// The guardian: signs inner events and gift-wraps them to the device.
class Guardian {
 public:
  // Every default Guardian has the same key, derived from the label "guardian".
  explicit Guardian(std::string_view label = "guardian") : secret(secret_for(label)), pub(pub_of(secret)) {}

  NostrEvent sign(std::uint16_t kind, std::uint64_t created_at, std::string content) const {
    return sign_as(secret, kind, created_at, std::move(content));
  }
  // Signs with no tags; a failed signing is reported through EXPECT_TRUE.
  static NostrEvent sign_as(const crypto::Bytes32& sk, std::uint16_t kind, std::uint64_t created_at,
                            std::string content) {
    auto e = crypto::event::sign_event(sk, created_at, kind, {}, std::move(content));
    EXPECT_TRUE(e);
    return *e;
  }
  // Seals and wraps `inner` to the device and puts the wrap on the relay.
  void deliver(MemRelay& relay, const PubKey& device, const NostrEvent& inner, std::uint64_t wrap_at) {
    // The rumor keeps the inner event's id and signature, so the device opens the guardian's
    // signed event.
    transport::Rumor r{inner.id, inner.pubkey, inner.created_at, inner.kind, inner.tags, inner.content, inner.sig};
    transport::WrapParams p;
    // Each wrap draws its ephemeral key and nonces from a fresh count, so wraps differ from one
    // another but repeat across runs.
    p.ephemeral_secret = secret_for("ephemeral " + std::to_string(++wraps_));
    p.seal_nonce = secret_for("seal " + std::to_string(wraps_));
    p.wrap_nonce = secret_for("wrap " + std::to_string(wraps_));
    p.seal_created_at = wrap_at;
    p.wrap_created_at = wrap_at;
    auto gift = transport::nip59::wrap(r, secret, device, p);
    // In a void function ASSERT_TRUE returns early, so a failed wrap publishes nothing.
    ASSERT_TRUE(gift);
    relay.publish(*gift);
  }

  crypto::Bytes32 secret;
  PubKey pub;

 private:
  int wraps_ = 0;
};

// A version-1 grant that echoes the record's op, request id and nonce, with the decision, params
// and times given by the caller.
inline std::string grant_json(const RequestRecord& rec, proto::Decision d, json::Value params, std::uint64_t ts,
                              std::uint64_t exp) {
  proto::GrantPayload g;
  g.v = 1;
  g.op = rec.op;
  g.req_id = rec.req_id;
  g.nonce = rec.nonce;
  g.decision = d;
  g.ts = ts;
  g.exp = exp;
  g.params = std::move(params);
  return g.to_json();
}

// A version-1 clause; a nullopt subject leaves the subject unset.
inline std::string clause_json(proto::ClauseKind kind, std::optional<PubKey> subject, std::uint64_t issued_at,
                               json::Value body) {
  proto::ClausePayload c;
  c.v = 1;
  c.kind = kind;
  c.subject = subject;
  c.issued_at = issued_at;
  c.body = std::move(body);
  return c.to_json();
}

}  // namespace tavrin::spine::testing
