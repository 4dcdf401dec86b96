/*
 * Prints a pairing invite link for this computer. It reads the device public key, draws 16 bytes
 * from the configured random source and mints a pairing token stored at paths.token. It then
 * writes one link with the key's hex and the token to out. Each failure writes one line to err and
 * returns 1, and success returns 0. Paths::under places every default path beneath a given root.
 */
#include "tavrind/helpers/tavrin_pair_invite.hpp"

#include <array>
#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/primitives/ids.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/pairing/pair_listener.hpp"
#include "tavrind/pairing/pairing_setup.hpp"

namespace tavrind::helpers::tavrin_pair_invite {

Paths Paths::under(const fs::path& root) {
  const Paths p;
  // relative_path() drops the leading "/" so the path is joined under root. For example, "/a/b"
  // under "/r" becomes "/r/a/b", while root / "/a/b" on its own would give just "/a/b".
  auto in = [&](const fs::path& x) { return root / x.relative_path(); };
  return {in(p.device_pub), in(p.token), in(p.urandom)};
}

std::string invite_link(std::string_view device_code, std::string_view token) {
  return fmt::format("tavrin://pair?m={}&t={}", device_code, token);
}

int main(const Paths& paths, std::uint64_t now, std::ostream& out, std::ostream& err) {
  const auto device = pairing::pairing_setup::read_device_pub(paths.device_pub);
  if (!device) {
    err << "tavrin-pair-invite: this computer has no device key yet; " << helpers::helper_io::kNoDeviceKeyHint << ".\n";
    return 1;
  }
  std::array<std::uint8_t, 16> random{};
  if (auto drawn = pairing::pair_listener::draw_bytes(paths.urandom, random); !drawn) {
    err << "tavrin-pair-invite: no entropy available: " << tavrin::primitives::text::plain_os_words(tavrin::sys::fsutil::error_text(drawn.error())) << '\n';
    return 1;
  }
  // The token file is written only after the key and the random bytes were both obtained, so a run
  // that fails earlier leaves no new token.
  auto token = pairing::pair_token::mint(paths.token, now, random);
  if (!token) {
    err << "tavrin-pair-invite: could not mint a pairing token: " << tavrin::primitives::text::plain_os_words(token.error().message()) << '\n';
    return 1;
  }
  out << invite_link(device->to_hex(), *token) << '\n' << std::flush;
  return 0;
}

}  // namespace tavrind::helpers::tavrin_pair_invite
