/*
 * Builds repeatable test inputs: a secret key made of one repeated byte, its public key, and an
 * event signed with that key. The fake store can be told to fail and counts its calls, so tests
 * can show that a refused event never reached it.
 */
#pragma once
// Keys, signed events and an in-memory replay guard for verifier tests.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/sys/consumed.hpp"

namespace tavrin::verify::testing {

using Id32 = std::array<std::uint8_t, 32>;

class FakeConsumedStore : public sys::ConsumedIdStore {
 public:
  std::map<Id32, std::uint64_t> entries;
  // When set, every check fails with this error before entries are read or changed.
  std::optional<sys::SysError> fail_with;
  // Counts every call, failed ones included.
  int calls = 0;

  sys::SysResult<bool> check_and_consume(const Id32& id, std::uint64_t expiry) override {
    ++calls;
    if (fail_with) return std::unexpected(*fail_with);
    // A duplicate id is refused and keeps its first expiry.
    if (entries.contains(id)) return false;
    entries.emplace(id, expiry);
    return true;
  }
  sys::SysResult<void> purge_expired(std::uint64_t now) override {
    // An entry whose expiry equals now is purged too.
    std::erase_if(entries, [&](const auto& e) { return e.second <= now; });
    return {};
  }
};

inline crypto::Bytes32 secret(std::uint8_t fill) {
  crypto::Bytes32 s{};
  s.fill(fill);
  return s;
}

inline primitives::PubKey pubkey_of(const crypto::Bytes32& sk) {
  auto pk = crypto::xonly_pubkey(sk).value();
  return primitives::PubKey::from_bytes(pk);
}

inline primitives::NostrEvent signed_event(const crypto::Bytes32& sk, std::uint16_t kind, std::string content,
                                           std::uint64_t created_at = 1700000000) {
  auto e = crypto::event::sign_event(sk, created_at, kind, {{"p", std::string(64, '0')}}, std::move(content));
  // A signing failure is recorded as a test failure.
  EXPECT_TRUE(e.has_value());
  return *e;
}

}  // namespace tavrin::verify::testing
