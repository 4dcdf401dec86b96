/*
 * Converts a Pairing record to and from JSON text, and builds one from a connect link.
 * pin_from_connect strips kScheme and reads the text before any '?' as the guardian key in hex. It
 * then walks the '&'-separated query, percent-decoding the kind, relay and audit values. The
 * machine, subject and paired_at come from the caller, not from the link.
 */
#include "tavrin/transport/pairing.hpp"

#include <optional>

#include "tavrin/primitives/uri.hpp"

namespace tavrin::transport {

namespace json = primitives::json;

json::Result<Pairing> Pairing::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(
      v, ctx, "Pairing",
      {"guardian_pubkey", "relays", "machine", "subject_pubkey", "audit_transparency", "paired_at"});
  if (!r) return std::unexpected(r.error());
  // Fields are read in this order, and the first missing or mistyped one returns its error at
  // once.
  auto guardian = r->req<PubKey>("guardian_pubkey");
  if (!guardian) return std::unexpected(guardian.error());
  auto relays = r->req<std::vector<std::string>>("relays");
  if (!relays) return std::unexpected(relays.error());
  auto machine = r->req<PubKey>("machine");
  if (!machine) return std::unexpected(machine.error());
  auto subject = r->req<PubKey>("subject_pubkey");
  if (!subject) return std::unexpected(subject.error());
  auto audit = r->req<bool>("audit_transparency");
  if (!audit) return std::unexpected(audit.error());
  auto at = r->req<std::uint64_t>("paired_at");
  if (!at) return std::unexpected(at.error());
  return Pairing{*guardian, std::move(*relays), *machine, *subject, *audit, *at};
}

json::Ordered Pairing::write_json() const {
  return json::ObjectWriter()
      .field("guardian_pubkey", guardian_pubkey)
      .field("relays", relays)
      .field("machine", machine)
      .field("subject_pubkey", subject_pubkey)
      .field("audit_transparency", audit_transparency)
      .field("paired_at", paired_at)
      .take();
}

json::Result<Pairing> Pairing::from_text(std::string_view text) { return json::from_text<Pairing>(text); }
std::string Pairing::to_pretty_text() const { return json::dump_pretty(write_json()); }
std::string Pairing::to_text() const { return json::dump(write_json()); }

namespace pairing {

namespace {

constexpr std::string_view kSecureScheme = "wss://";

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8).
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // 0xC2 followed by 0x80 to 0x9F is U+0080 to U+009F in UTF-8. The i + 1 bound stops a trailing
    // lone 0xC2 from reading past the end, and such a byte is not flagged.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<Pairing, PinError> pin_from_connect(std::string_view link, const PubKey& machine,
                                                  const PubKey& subject, std::uint64_t paired_at) {
  if (!link.starts_with(kScheme)) return std::unexpected(PinError::NotConnectLink);
  std::string_view rest = link.substr(kScheme.size());
  std::string_view key_part = rest;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    key_part = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  auto guardian = PubKey::from_hex(key_part);
  if (!guardian) return std::unexpected(PinError::BadGuardianKey);

  std::vector<std::string> relays;
  bool kind_ok = false;
  bool audit = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::string_view key = piece;
    std::string_view raw_value;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      key = piece.substr(0, eq);
      raw_value = piece.substr(eq + 1);
    }
    if (key == "kind") {
      // A repeated kind overrides the earlier one, so only the last kind decides WrongKind.
      kind_ok = primitives::uri::percent_decode(raw_value) == kKind;
    } else if (key == "relay") {
      std::string url = primitives::uri::percent_decode(raw_value);
      // One bad relay fails the whole link, unlike parse_pair_offer, which drops it. The checks
      // run on the decoded URL, so an encoded control byte such as %0A is caught.
      if (!url.starts_with(kSecureScheme) || has_control(url)) return std::unexpected(PinError::NoSecureRelay);
      relays.push_back(std::move(url));
    } else if (key == "audit") {
      std::string v = primitives::uri::percent_decode(raw_value);
      // Only "true" or "1" turns auditing on, and the last audit key wins.
      audit = v == "true" || v == "1";
    }
  }
  if (relays.empty()) return std::unexpected(PinError::NoSecureRelay);
  if (!kind_ok) return std::unexpected(PinError::WrongKind);
  return Pairing{*guardian, std::move(relays), machine, subject, audit, paired_at};
}

}  // namespace pairing
}  // namespace tavrin::transport
