#pragma once
// Certificates made at test time for loopback TLS: a CA of our own and
// leaves of every shape the relay client must accept or refuse.

#include <string>
#include <vector>

namespace tavrin::sys::relay::testing {

struct TestCert {
  std::string cert_pem;  // the certificate, then its issuers (leaf chains)
  std::string key_pem;
};

// A self-signed root; ca = false makes it a plain end-entity certificate
// (basicConstraints CA:FALSE) that still signs others.
TestCert make_root(const std::string& common_name, bool ca = true);

struct LeafSpec {
  std::vector<std::string> dns{"localhost"};
  std::vector<std::string> ips{"127.0.0.1"};
  bool server_auth = true;
  long not_before_secs = -3600;  // relative to now
  long not_after_secs = 86400;
};
// A leaf signed by `issuer`; its cert_pem holds the leaf only.
TestCert make_leaf(const TestCert& issuer, const LeafSpec& spec);
// A self-signed leaf.
TestCert make_self_signed_leaf(const LeafSpec& spec);

}  // namespace tavrin::sys::relay::testing
