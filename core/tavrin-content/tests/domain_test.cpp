#include "tavrin/content/domain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tavrin::content::domain::normalize_domain;
using tavrin::content::domain::parse_domain;

struct NormCase {
  const char* input;
  const char* normalised;
};

// Only the first http(s) prefix is stripped, and the cut at the first ':', '/' or '?' explains
// both "https" and "ftp" as results.
TEST(NormalizeDomain, Table) {
  const NormCase cases[] = {
      {"  HTTPS://WWW.Example.COM:8443/path/x?q=1  ", "example.com"},
      {"\u00a0\u2003https://kids.example.org/\u3000", "kids.example.org"},  // Unicode blanks
      {"Example.COM.", "example.com"},
      {"example.com...", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"https://http://example.com/a", "example.com"},
      {"http://https://example.com", "https"},  // only the first prefix is http
      {"ftp://files.example.com/x", "ftp"},
      {"/just/a/path", ""},
      {"?q", ""},
      {":80", ""},
      {"www.", ""},
      {"www", "www"},
      {"wwwexample.com", "wwwexample.com"},
      {"example.com?x=1", "example.com"},
      {"", ""},
      {"   ", ""},
      {"B\xC3\xBC" "cher.DE", "b\xC3\xBC" "cher.de"},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.input), c.normalised) << "input: " << c.input;
}

// Pins the limits at both edges: a 63-byte label passes and a 64-byte one fails; a 253-byte name
// passes and a 254-byte one fails.
TEST(ParseDomain, AcceptsAndRefuses) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 * 63 + 3 dots = 255; trim to exactly 253 / 254 bytes.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  std::string name254 = name253 + "c";
  ASSERT_EQ(name253.size(), 253u);
  ASSERT_EQ(name254.size(), 254u);

  // Hyphens at label edges are accepted. '_', '@', '#' and '*' are refused because normalising
  // leaves them in place and they fall outside a-z, 0-9, "-" and "."; empty labels and non-ASCII
  // bytes are refused too.
  const struct {
    std::string input;
    std::optional<std::string> expected;
  } cases[] = {
      {"Sub.Example.COM.", "sub.example.com"},
      {"https://WWW.Example.com/", "example.com"},
      {"localhost", "localhost"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de"},
      {"-edge-.example", "-edge-.example"},
      {label63 + ".com", label63 + ".com"},
      {name253, name253},
      {label64 + ".com", std::nullopt},
      {name254, std::nullopt},
      {"/path", std::nullopt},
      {"my_host.example", std::nullopt},
      {".example.com", std::nullopt},
      {"example..com", std::nullopt},
      {"user@example.com", std::nullopt},
      {"example.com#frag", std::nullopt},
      {"*.example.com", std::nullopt},
      {"www.", std::nullopt},
      {"b\xC3\xBC" "cher.de", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT_EQ compares the optionals whole, so a result that parses differently from what is
  // expected fails just as a nullopt would.
  for (const auto& c : cases) EXPECT_EQ(parse_domain(c.input), c.expected) << "input: " << c.input;
}

}  // namespace
