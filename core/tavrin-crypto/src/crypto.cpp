/*
 * Implements the primitives declared in the crypto header on top of libsecp256k1 and OpenSSL.
 * Signing and key derivation check the secret first, then create a fresh secp256k1 context and
 * keep the key pair in a guard that wipes it when the guard leaves scope. Verification, ECDH and
 * secret checks use the library's static context. A library failure that valid input cannot cause
 * ends the process through `invariant` with exit code 70 instead of being returned. Digests and
 * HMAC go straight to OpenSSL; `Sha256Stream` owns an EVP context that lives from construction to
 * destruction.
 */
#include "tavrin/crypto/crypto.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

namespace tavrin::crypto {

namespace {

// `std::_Exit` ends the process at once, without running destructors or exit handlers.
[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::_Exit(70);
}

// A signing context made and destroyed per call.
struct Context {
  secp256k1_context* ctx;
  Context() : ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
    if (!ctx) invariant("secp256k1 context creation failed");
  }
  ~Context() { secp256k1_context_destroy(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// Holds the key pair so its memory is wiped on every normal return from the functions that create
// one.
struct KeypairGuard {
  secp256k1_keypair kp;
  ~KeypairGuard() { wipe(&kp, sizeof kp); }
};

// ECDH hash callback that copies the shared point's x coordinate unhashed and ignores y. Returning
// 1 tells the library it succeeded.
int copy_x(unsigned char* out, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(out, x32, 32);
  return 1;
}

}  // namespace

// The enum has one value, so every input maps to this one name.
std::string_view to_string(CryptoError) { return "BadSecretKey"; }

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

bool secret_key_is_valid(const Bytes32& secret) {
  return secp256k1_ec_seckey_verify(secp256k1_context_static, secret.data()) == 1;
}

// Because the secret passed the check first, any failure afterwards counts as a broken invariant
// rather than a bad key.
std::expected<Bytes64, CryptoError> schnorr_sign(const Bytes32& secret, const Bytes32& msg) {
  if (!secret_key_is_valid(secret)) return std::unexpected(CryptoError::BadSecretKey);
  Context c;
  KeypairGuard g;
  if (!secp256k1_keypair_create(c.ctx, &g.kp, secret.data())) invariant("key pair from a valid secret");
  // With all-zero auxiliary data, the same secret and message always give the same signature
  // bytes.
  const unsigned char zero_aux[32] = {};
  Bytes64 sig;
  if (!secp256k1_schnorrsig_sign32(c.ctx, sig.data(), msg.data(), &g.kp, zero_aux))
    invariant("BIP-340 signing with a valid key");
  return sig;
}

std::expected<Bytes32, CryptoError> xonly_pubkey(const Bytes32& secret) {
  if (!secret_key_is_valid(secret)) return std::unexpected(CryptoError::BadSecretKey);
  Context c;
  KeypairGuard g;
  if (!secp256k1_keypair_create(c.ctx, &g.kp, secret.data())) invariant("key pair from a valid secret");
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_keypair_xonly_pub(c.ctx, &pk, nullptr, &g.kp)) invariant("x-only key of a key pair");
  Bytes32 out;
  if (!secp256k1_xonly_pubkey_serialize(c.ctx, out.data(), &pk)) invariant("x-only key serialisation");
  return out;
}

bool schnorr_verify(const Bytes32& xonly_pub, const Bytes32& msg, const Bytes64& sig) {
  secp256k1_xonly_pubkey pk;
  if (!secp256k1_xonly_pubkey_parse(secp256k1_context_static, &pk, xonly_pub.data())) return false;
  return secp256k1_schnorrsig_verify(secp256k1_context_static, sig.data(), msg.data(), msg.size(), &pk) == 1;
}

std::optional<Bytes32> ecdh_x(const Bytes32& secret, const Bytes32& xonly_pub) {
  // One object returned from every path, so the x coordinate is written
  // straight into the caller's value and no copy of it is left here.
  std::optional<Bytes32> out;
  if (!secret_key_is_valid(secret)) return out;
  unsigned char compressed[33];
  // The 0x02 prefix turns the x-only key into the point with even y, which is the BIP-340 lift.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, xonly_pub.data(), 32);
  secp256k1_pubkey point;
  if (!secp256k1_ec_pubkey_parse(secp256k1_context_static, &point, compressed, sizeof compressed)) return out;
  out.emplace();
  // On failure, the partly written output is wiped before the value is emptied.
  if (!secp256k1_ecdh(secp256k1_context_static, out->data(), &point, secret.data(), copy_x, nullptr)) {
    wipe(*out);
    out.reset();
  }
  return out;
}

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes32 sha256(std::string_view data) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    invariant("SHA-256 context");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) invariant("SHA-256 update");
}

// A digest length other than 32 is treated as a broken invariant.
Bytes32 Sha256Stream::finish() {
  Bytes32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    invariant("SHA-256 digest");
  return out;
}

namespace unlock {

// The result is written straight into the caller's `out`, and a length other than 32 bytes ends
// the process.
void hmac_sha256_into(const Bytes32& key, std::span<const std::uint8_t> data, Bytes32& out) {
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != 32)
    invariant("HMAC-SHA256");
}

Bytes32 hmac_sha256(const Bytes32& key, std::span<const std::uint8_t> data) {
  Bytes32 out;
  hmac_sha256_into(key, data, out);
  return out;
}

Bytes32 hmac_sha256(const Bytes32& key, std::string_view data) {
  return hmac_sha256(key,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace unlock
}  // namespace tavrin::crypto
