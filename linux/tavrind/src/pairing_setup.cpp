/*
 * Builds the pretty-printed pairing JSON from a trimmed connect link, the device and subject keys
 * and the time, passing pin_from_connect's error through unchanged.
 */
#include "tavrind/pairing_setup.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrind::pairing_setup {

std::expected<std::string, tavrin::transport::PinError> build_pairing_json(std::string_view connect_link,
                                                                            const tavrin::primitives::PubKey& device,
                                                                            const tavrin::primitives::PubKey& subject,
                                                                            std::uint64_t now) {
  auto pairing = tavrin::transport::pairing::pin_from_connect(tavrin::primitives::text::trim(connect_link), device,
                                                              subject, now);
  if (!pairing) return std::unexpected(pairing.error());
  return pairing->to_pretty_text();
}

}  // namespace tavrind::pairing_setup
