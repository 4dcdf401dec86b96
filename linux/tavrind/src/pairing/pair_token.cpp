/*
 * Keeps one pairing token as a JSON record of the token and its mint time. mint overwrites the
 * file with the hex of 16 random bytes at mode 0600. current returns the token while it is younger
 * than kLifetimeSecs, and consume deletes the file. Both token and minted_at are required when
 * reading.
 */
#include "tavrind/pairing/pair_token.hpp"

#include <system_error>

#include "tavrin/sys/fsutil.hpp"

namespace tavrind::pairing::pair_token {

namespace json = tavrin::primitives::json;
namespace fsutil = tavrin::sys::fsutil;

json::Result<Stored> Stored::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "Stored", {"token", "minted_at"});
  if (!r) return std::unexpected(r.error());
  auto token = r->req<std::string>("token");
  if (!token) return std::unexpected(token.error());
  auto minted_at = r->req<std::uint64_t>("minted_at");
  if (!minted_at) return std::unexpected(minted_at.error());
  return Stored{std::move(*token), *minted_at};
}

json::Ordered Stored::write_json() const {
  json::ObjectWriter w;
  w.field("token", token).field("minted_at", minted_at);
  return w.take();
}

tavrin::sys::SysResult<std::string> mint(const fs::path& path, std::uint64_t now,
                                         std::span<const std::uint8_t, 16> random) {
  // The 16 random bytes become 32 hex characters, which is the token the caller gets back.
  Stored rec{fsutil::hex_bytes(random), now};
  if (auto ok = fsutil::replace_file(path, json::to_text(rec), {.mode = 0600, .remove_tmp_on_failure = true}); !ok)
    return std::unexpected(ok.error());
  return std::move(rec.token);
}

std::optional<std::string> current(const fs::path& path, std::uint64_t now) {
  auto text = fsutil::read_opt(path);
  // A read error and a missing file both give none.
  if (!text || !*text) return std::nullopt;
  auto rec = json::from_text<Stored>(**text);
  if (!rec) return std::nullopt;
  // A mint time later than now counts as age 0, so minted_at 100 at now 90 is still valid.
  const std::uint64_t age = now > rec->minted_at ? now - rec->minted_at : 0;
  // An age equal to the lifetime already counts as expired.
  if (age >= kLifetimeSecs) return std::nullopt;
  return std::move(rec->token);
}

tavrin::sys::SysResult<void> consume(const fs::path& path) {
  std::error_code ec;
  // std::filesystem::remove with an error code reports no error for a file that does not exist, so
  // consuming twice succeeds.
  fs::remove(path, ec);
  if (ec) return std::unexpected(fsutil::io_err("remove", ec));
  return {};
}

}  // namespace tavrind::pairing::pair_token
