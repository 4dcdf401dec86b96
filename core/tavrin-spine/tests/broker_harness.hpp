/*
 * Bundles a temporary directory, a journal, fixed keys and a TestSystem, then builds a Broker over
 * them with fresh fakes. Records written with stored() and the clock must be set up before
 * build(), because build() moves the system into the broker. After that the raw pointers system,
 * facade, entropy and sink still reach the fakes, which the broker now owns, and on_disk() reads
 * the pending store straight from disk.
 */
#pragma once
// A broker over the fakes, with handles on each of them.

#include <memory>
#include <string>
#include <vector>

#include "broker_fakes.hpp"

namespace tavrin::spine::testing {

// Sixty-four copies of `c` as hex, so `c` must be a hex digit: 'a' gives "aaa…a".
inline primitives::ReqId req_id_of(char c) { return *primitives::ReqId::from_hex(std::string(64, c)); }

struct Harness {
  TempDir dir;
  Journal journal;
  crypto::Bytes32 machine_secret = secret_for("machine");
  PubKey machine = pub_of(machine_secret);
  PubKey child = pub_of(secret_for("child"));
  Guardian guardian;

  // The pointer stays valid after build() because moving the unique_ptr leaves the object where it
  // is.
  std::unique_ptr<TestSystem> owned_system = std::make_unique<TestSystem>(dir.path(), journal);
  TestSystem* system = owned_system.get();
  FakeFacade* facade = nullptr;
  CounterEntropy* entropy = nullptr;
  RecordingSink* sink = nullptr;
  std::unique_ptr<Broker> broker;

  explicit Harness(std::uint64_t now = 1797328800) { system->clock_.now = now; }

  // Callable once per harness, since owned_system is moved away; the sink gets the broker only
  // after construction, so notifications during construction read nothing back.
  void build(EnactorRegistry registry = {}) {
    auto f = std::make_unique<FakeFacade>(machine_secret, guardian.pub, journal);
    auto e = std::make_unique<CounterEntropy>();
    auto s = std::make_unique<RecordingSink>(journal);
    facade = f.get();
    entropy = e.get();
    sink = s.get();
    broker = std::make_unique<Broker>(std::move(owned_system), std::move(f), std::move(e), std::move(registry),
                                      std::move(s), child);
    sink->broker = broker.get();
  }

  // A record written straight to the store, as an earlier run left it.
  RequestRecord stored(char id, RequestState state, std::uint64_t created_at,
                       std::optional<std::uint32_t> uid = std::nullopt) {
    RequestRecord r;
    r.req_id = req_id_of(id);
    r.nonce = *primitives::Nonce::from_hex(std::string(64, 'f'));
    r.op = proto::OpType::TimeExtend;
    r.state = state;
    r.created_at = created_at;
    r.detail = "waiting for approval";
    r.caller_uid = uid;
    EXPECT_TRUE(system->pending_.real().put(r.req_id.to_hex(), r.to_json()));
    return r;
  }

  // value() throws when the matching file does not parse as a RequestRecord.
  std::optional<RequestRecord> on_disk(const std::string& id) {
    auto listed = system->pending_.real().list();
    EXPECT_TRUE(listed);
    for (const auto& [k, text] : *listed)
      if (k == id) return RequestRecord::from_json(text).value();
    return std::nullopt;
  }
  // Returns Rejected when status finds nothing, after the size check has already failed the test.
  RequestState state_of(const std::string& id) {
    auto r = broker->status(id);
    EXPECT_EQ(r.size(), 1u) << id;
    return r.empty() ? RequestState::Rejected : r[0].state;
  }
};

}  // namespace tavrin::spine::testing
