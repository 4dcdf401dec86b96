#pragma once
// The pairing file's text from a guardian's connect link: the one way every
// program of this system writes "pairing.json".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/transport/pairing.hpp"

namespace tavrind::pairing::pairing_setup {

// The Pairing that the trimmed link gives for this device and subject at
// `now`, as two-space pretty JSON without a final newline; the link's own
// error when it gives none.
std::expected<std::string, tavrin::transport::PinError> build_pairing_json(std::string_view connect_link,
                                                                            const tavrin::primitives::PubKey& device,
                                                                            const tavrin::primitives::PubKey& subject,
                                                                            std::uint64_t now);

// The device's public key from its key file ("device.pub": 64 hexadecimal
// digits, white space around them allowed); none for a missing, unreadable
// or damaged file.
std::optional<tavrin::primitives::PubKey> read_device_pub(const std::filesystem::path& path);

}  // namespace tavrind::pairing::pairing_setup
