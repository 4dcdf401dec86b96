/*
 * Makes P-256 keys and X.509 v3 certificates with OpenSSL and hands them back as PEM text.
 * make_root signs a certificate with its own key; make_leaf parses the issuer's PEM back into
 * objects, makes a fresh key and certificate, names the issuer, adds the leaf extensions and signs
 * with the issuer's key. Every certificate takes its serial from one shared atomic counter. An
 * OpenSSL step whose result is checked throws std::runtime_error when it fails.
 */
#include "relay_test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace tavrin::sys::relay::testing {

namespace {

// Deleters for unique_ptr, so keys and certificates are freed on every path out, including the
// exceptions thrown by check.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Each message starts with "test CA: " and names the step that failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// The bytes are copied out before BIO_free, because the pointer from BIO_get_mem_data points into
// the BIO's own buffer.
std::string cert_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The key is written with no cipher and no passphrase, so read_key can parse it with null
  // password arguments.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

Cert read_cert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  check(c != nullptr, "read certificate");
  return c;
}

Key read_key(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  check(k != nullptr, "read key");
  return k;
}

// The issuer is set on the context so that "keyid:always" can read the issuer's subject key
// identifier. With nodb there is no config database, so value must be a plain string.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The first certificate gets serial 1000. The counter is atomic, so certificates made on different
// threads still get distinct serials.
std::atomic<long> serial{1000};

Cert new_cert(EVP_PKEY* key, const std::string& cn, long not_before, long not_after) {
  Cert c(X509_new());
  // Version value 2 means X.509 v3, which is needed for the extensions added later.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // The offsets are seconds from now. For example, -3600 and 86400 make a certificate valid from
  // an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return c;
}

std::string san_of(const LeafSpec& spec) {
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : spec.ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return san;
}

void leaf_exts(X509* cert, X509* issuer, const LeafSpec& spec) {
  add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature");
  if (spec.server_auth) add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
  else add_ext(cert, issuer, NID_ext_key_usage, "clientAuth");
  auto san = san_of(spec);
  if (!san.empty()) add_ext(cert, issuer, NID_subject_alt_name, san);
  // The subject key identifier comes before the authority one. For a self-signed leaf, the issuer
  // is this same certificate, so "keyid:always" needs that identifier to exist already.
  add_ext(cert, issuer, NID_subject_key_identifier, "hash");
  add_ext(cert, issuer, NID_authority_key_identifier, "keyid:always");
}

}  // namespace

// The root is valid from an hour ago until two days ahead. It carries keyCertSign whatever the
// value of ca.
TestCert make_root(const std::string& common_name, bool ca) {
  auto key = new_key();
  auto c = new_cert(key.get(), common_name, -3600, 2 * 86400);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  add_ext(c.get(), c.get(), NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(c.get(), c.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  add_ext(c.get(), c.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign root");
  return {cert_pem(c.get()), key_pem(key.get())};
}

TestCert make_leaf(const TestCert& issuer, const LeafSpec& spec) {
  // The issuer's PEM is parsed again to get its subject name and signing key.
  auto issuer_cert = read_cert(issuer.cert_pem);
  auto issuer_key = read_key(issuer.key_pem);
  auto key = new_key();
  // The common name is the first DNS name, or "leaf" when spec.dns is empty.
  auto c = new_cert(key.get(), spec.dns.empty() ? "leaf" : spec.dns.front(), spec.not_before_secs,
                    spec.not_after_secs);
  X509_set_issuer_name(c.get(), X509_get_subject_name(issuer_cert.get()));
  leaf_exts(c.get(), issuer_cert.get(), spec);
  check(X509_sign(c.get(), issuer_key.get(), EVP_sha256()) > 0, "sign leaf");
  return {cert_pem(c.get()), key_pem(key.get())};
}

TestCert make_self_signed_leaf(const LeafSpec& spec) {
  auto key = new_key();
  auto c = new_cert(key.get(), spec.dns.empty() ? "leaf" : spec.dns.front(), spec.not_before_secs,
                    spec.not_after_secs);
  X509_set_issuer_name(c.get(), X509_get_subject_name(c.get()));
  leaf_exts(c.get(), c.get(), spec);
  check(X509_sign(c.get(), key.get(), EVP_sha256()) > 0, "sign self-signed leaf");
  return {cert_pem(c.get()), key_pem(key.get())};
}

}  // namespace tavrin::sys::relay::testing
