/*
 * Builds the pretty-printed pairing JSON from a connect link and keys through pin_from_connect,
 * passing its error through. It also reads the device public key from a file, where a missing
 * file, a bad device code or bad hex each give none.
 */
#include "tavrind/pairing/pairing_setup.hpp"

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/audit.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::pairing::pairing_setup {

std::expected<std::string, tavrin::transport::PinError> build_pairing_json(std::string_view connect_link,
                                                                            const tavrin::primitives::PubKey& device,
                                                                            const tavrin::primitives::PubKey& subject,
                                                                            std::uint64_t now) {
  // The link is trimmed first, so surrounding spaces or a trailing newline do not change the
  // result.
  auto pairing = tavrin::transport::pairing::pin_from_connect(tavrin::primitives::text::trim(connect_link), device,
                                                              subject, now);
  if (!pairing) return std::unexpected(pairing.error());
  return pairing->to_pretty_text();
}

std::optional<tavrin::primitives::PubKey> read_device_pub(const std::filesystem::path& path) {
  auto text = tavrin::sys::fsutil::read_opt(path);
  if (!text || !*text) return std::nullopt;
  // The file text is first read as a device code, and only that code is then decoded as a hex key.
  auto code = tavrin::spine::device_code::parse_device_pub(**text);
  if (!code) return std::nullopt;
  auto key = tavrin::primitives::PubKey::from_hex(*code);
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace tavrind::pairing::pairing_setup
