#pragma once
// BIP-340 signatures, x-only keys, the ECDH x coordinate and SHA-256, over
// libsecp256k1 and OpenSSL. Stateless; every call may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tavrin::crypto {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

enum class CryptoError { BadSecretKey };
std::string_view to_string(CryptoError e);  // "BadSecretKey"

// Not zero and below the group order.
bool secret_key_is_valid(const Bytes32& secret);

// Deterministic BIP-340 signature (auxiliary randomness = 32 zero bytes).
std::expected<Bytes64, CryptoError> schnorr_sign(const Bytes32& secret, const Bytes32& msg);
std::expected<Bytes32, CryptoError> xonly_pubkey(const Bytes32& secret);
// False for every failure, a key off the curve included.
bool schnorr_verify(const Bytes32& xonly_pub, const Bytes32& msg, const Bytes64& sig);
// The raw x coordinate of secret * lift_x(pub); none for an unusable key.
std::optional<Bytes32> ecdh_x(const Bytes32& secret, const Bytes32& xonly_pub);

Bytes32 sha256(std::span<const std::uint8_t> data);
Bytes32 sha256(std::string_view data);

// SHA-256 of bytes that arrive in pieces, so a large input never has to be
// held whole. One object per digest, used from one thread.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of everything given so far; the object is spent afterwards.
  Bytes32 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Overwrites secret material so the compiler cannot skip it.
void wipe(void* p, std::size_t n);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), N);
}

// A secret that is wiped when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes(b) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { wipe(bytes.data(), N); }
};

namespace unlock {
// RFC 2104 HMAC-SHA256 with a 32-byte key.
Bytes32 hmac_sha256(const Bytes32& key, std::span<const std::uint8_t> data);
Bytes32 hmac_sha256(const Bytes32& key, std::string_view data);
// The same written straight into `out`, so that a secret result leaves no
// copy behind.
void hmac_sha256_into(const Bytes32& key, std::span<const std::uint8_t> data, Bytes32& out);
}  // namespace unlock

}  // namespace tavrin::crypto
