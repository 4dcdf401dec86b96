#include "tavrin/transport/nip44.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/transport/base64.hpp"

namespace tavrin::transport::nip44 {

namespace {

[[noreturn]] void invariant(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::_Exit(70);
}

constexpr std::uint8_t kSalt[] = {'n', 'i', 'p', '4', '4', '-', 'v', '2'};

void hmac_into(const std::uint8_t* key, std::size_t key_len, const std::uint8_t* data, std::size_t len,
               std::uint8_t* out, const char* what) {
  unsigned int out_len = 0;
  if (!HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, len, out, &out_len) || out_len != 32)
    invariant(what);
}

// ChaCha20 (RFC 8439) with block counter 0; encryption and decryption are
// the same operation. Successive calls continue the key stream.
class ChaCha20 {
 public:
  explicit ChaCha20(const MessageKeys& keys) : ctx_(EVP_CIPHER_CTX_new()) {
    std::uint8_t iv[16] = {0, 0, 0, 0};  // little-endian counter 0, then the nonce
    std::memcpy(iv + 4, keys.chacha_nonce.data(), 12);
    if (!ctx_ || EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, keys.chacha_key.data(), iv) != 1)
      invariant("ChaCha20");
  }
  ~ChaCha20() { EVP_CIPHER_CTX_free(ctx_); }
  ChaCha20(const ChaCha20&) = delete;
  ChaCha20& operator=(const ChaCha20&) = delete;

  void apply(const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    std::size_t done = 0;
    while (done < len) {
      // EVP lengths are int; payloads are small, but never assume it.
      const int chunk = static_cast<int>(std::min<std::size_t>(len - done, 1u << 30));
      int out_len = 0;
      if (EVP_EncryptUpdate(ctx_, out + done, &out_len, in + done, chunk) != 1 || out_len != chunk)
        invariant("ChaCha20");
      done += static_cast<std::size_t>(chunk);
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// HMAC-SHA256 of the two pieces one after the other, without joining them.
Bytes32 mac_of(const Bytes32& hmac_key, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // The algorithm is fetched once per thread; each MAC gets its own context.
  thread_local EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!algorithm) invariant("HMAC-SHA256");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithm);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  Bytes32 out;
  std::size_t out_len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, hmac_key.data(), hmac_key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, a.data(), a.size()) == 1 && EVP_MAC_update(ctx, b.data(), b.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) invariant("HMAC-SHA256");
  return out;
}

// The payload bytes of one encryption, kept per thread at the largest
// payload's size. They hold the padded plaintext only while it is being
// encrypted in place.
std::vector<std::uint8_t>& payload_buffer() {
  thread_local std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> b;
    b.reserve(kMaxPayload);
    return b;
  }();
  return buf;
}

}  // namespace

MessageKeys::~MessageKeys() {
  crypto::wipe(chacha_key);
  crypto::wipe(chacha_nonce);
  crypto::wipe(hmac_key);
}

crypto::Secret<32> conversation_key_from_shared_x(const Bytes32& shared_x) {
  crypto::Secret<32> key;
  hmac_into(kSalt, sizeof kSalt, shared_x.data(), shared_x.size(), key.bytes.data(), "HKDF extract");
  return key;
}

std::expected<crypto::Secret<32>, Nip44Error> conversation_key(const Bytes32& own_secret,
                                                              const Bytes32& peer_xonly) {
  auto x = crypto::ecdh_x(own_secret, peer_xonly);
  if (!x) return std::unexpected(Nip44Error::Ecdh);
  auto key = conversation_key_from_shared_x(*x);
  crypto::wipe(*x);
  return key;
}

MessageKeys message_keys(const Bytes32& conversation_key, const Bytes32& nonce) {
  // HKDF-expand by RFC 5869: T(i) = HMAC(PRK, T(i-1) || info || i), 3 blocks.
  std::uint8_t okm[96];
  std::uint8_t block[32 + 32 + 1];
  std::size_t prev = 0;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    std::size_t len = 0;
    if (prev) {
      std::memcpy(block, okm + (i - 2) * 32, 32);
      len = 32;
    }
    std::memcpy(block + len, nonce.data(), 32);
    len += 32;
    block[len++] = i;
    hmac_into(conversation_key.data(), conversation_key.size(), block, len, okm + (i - 1) * 32, "76-byte expand");
    prev = 32;
  }
  MessageKeys k;
  std::memcpy(k.chacha_key.data(), okm, 32);
  std::memcpy(k.chacha_nonce.data(), okm + 32, 12);
  std::memcpy(k.hmac_key.data(), okm + 44, 32);
  crypto::wipe(okm, sizeof okm);
  crypto::wipe(block, sizeof block);
  return k;
}

Bytes32 mac(const Bytes32& hmac_key, const Bytes32& nonce, std::span<const std::uint8_t> ciphertext) {
  return mac_of(hmac_key, nonce, ciphertext);
}

std::size_t padded_len(std::size_t n) {
  if (n <= 32) return 32;
  // Smallest power of two not below n: 2^(floor(log2(n - 1)) + 1).
  const std::size_t next_power = std::size_t{1} << std::bit_width(n - 1);
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((n - 1) / chunk + 1);
}

std::expected<std::string, Nip44Error> encrypt(std::string_view plaintext, const Bytes32& conversation_key,
                                               const Bytes32& nonce) {
  const std::size_t n = plaintext.size();
  if (n < kMinPlaintext || n > kMaxPlaintext) return std::unexpected(Nip44Error::InvalidLength);
  const MessageKeys keys = message_keys(conversation_key, nonce);
  const std::size_t padded = 2 + padded_len(n);

  // version | nonce | ciphertext | mac in one buffer: the padded plaintext
  // is laid out where the ciphertext goes and encrypted in place, so no
  // copy of it outlives this call.
  std::vector<std::uint8_t>& buf = payload_buffer();
  buf.resize(1 + 32 + padded + 32);
  buf[0] = kVersion;
  std::memcpy(buf.data() + 1, nonce.data(), 32);
  std::uint8_t* body = buf.data() + 33;
  body[0] = static_cast<std::uint8_t>(n >> 8);
  body[1] = static_cast<std::uint8_t>(n);
  std::memcpy(body + 2, plaintext.data(), n);
  std::memset(body + 2 + n, 0, padded - 2 - n);
  ChaCha20(keys).apply(body, padded, body);
  const Bytes32 tag = mac_of(keys.hmac_key, std::span<const std::uint8_t>(buf.data() + 1, 32 + padded));
  std::memcpy(buf.data() + 33 + padded, tag.data(), 32);
  return base64::encode(buf);
}

std::expected<std::string, Nip44Error> decrypt(std::string_view payload, const Bytes32& conversation_key) {
  std::string text;
  if (auto r = decrypt_into(payload, conversation_key, text); !r) return std::unexpected(r.error());
  return text;
}

std::expected<void, Nip44Error> decrypt_into(std::string_view payload, const Bytes32& conversation_key,
                                             std::string& text) {
  text.clear();
  if (!payload.empty() && payload.front() == '#') return std::unexpected(Nip44Error::UnknownVersion);
  // Nothing longer than the largest legal payload's text is decoded.
  if (payload.size() > kMaxPayloadText) return std::unexpected(Nip44Error::InvalidLength);
  std::vector<std::uint8_t>& d = payload_buffer();  // ciphertext only: never secret
  if (!base64::decode_into(payload, d)) return std::unexpected(Nip44Error::Base64);
  if (d.size() < kMinPayload || d.size() > kMaxPayload) return std::unexpected(Nip44Error::InvalidLength);
  if (d[0] != kVersion) return std::unexpected(Nip44Error::UnknownVersion);

  Bytes32 nonce;
  std::memcpy(nonce.data(), d.data() + 1, 32);
  const std::size_t ct_len = d.size() - 65;
  const std::uint8_t* ct = d.data() + 33;
  const MessageKeys keys = message_keys(conversation_key, nonce);
  const Bytes32 expected = mac_of(keys.hmac_key, std::span<const std::uint8_t>(d.data() + 1, 32 + ct_len));
  if (CRYPTO_memcmp(expected.data(), d.data() + d.size() - 32, 32) != 0)
    return std::unexpected(Nip44Error::InvalidMac);

  // The length prefix first; then only the plaintext itself is decrypted,
  // straight into the result: the padding's values are never looked at.
  ChaCha20 cipher(keys);
  std::uint8_t prefix[2];
  cipher.apply(ct, 2, prefix);
  const std::size_t n = (std::size_t{prefix[0]} << 8) | prefix[1];
  crypto::wipe(prefix, sizeof prefix);
  if (n == 0 || n > ct_len - 2) return std::unexpected(Nip44Error::InvalidPadding);
  if (ct_len != 2 + padded_len(n)) return std::unexpected(Nip44Error::InvalidPadding);
  // The callback's size argument is not n with libstdc++ 12: use n.
  text.resize_and_overwrite(n, [&](char* p, std::size_t) {
    cipher.apply(ct + 2, n, reinterpret_cast<std::uint8_t*>(p));
    return n;
  });
  if (!primitives::text::is_valid_utf8(text)) {
    crypto::wipe(text.data(), text.size());
    return std::unexpected(Nip44Error::InvalidUtf8);
  }
  return {};
}

}  // namespace tavrin::transport::nip44
