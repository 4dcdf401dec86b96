/*
 * Keeps persisted records as one JSON file per record under a state root. Clauses are filed by
 * numeric store code, child clauses in a directory derived from the child text, and curator lists
 * and pending items by hex_bytes of their key; consumed ids share a single map file. Writes that
 * must keep the newer record, or consume an id only once, run their read-compare-write inside the
 * store's lock_.with, while plain reads and listings take no lock. Listings walk a directory's
 * .json files and sort what they collect. remove_leftover_tmps deletes stray .tmp files whose
 * stems match record names.
 */
#include "tavrin/sys/persistence.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys {

namespace fs = std::filesystem;
namespace js = primitives::json;

namespace {

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

// Gives dir/STEM.json; for example code 7 under root/clauses gives root/clauses/7.json.
fs::path json_file(const fs::path& dir, std::string_view stem) { return dir / (std::string(stem) + ".json"); }

// Calls on_file(path, stem) for every entry of dir whose extension is exactly
// "json". A missing directory has no entries.
template <class F>
SysResult<void> each_json_file(const fs::path& dir, std::string_view read_dir_label, F&& on_file) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(fsutil::io_err(read_dir_label, ec));
  }
  // The iterator advances through the error_code overload, so a failing step becomes an error
  // result rather than an exception. A failure from on_file stops the walk and is returned
  // unchanged.
  for (const fs::directory_iterator end; it != end;) {
    const fs::path p = it->path();
    if (p.extension() == ".json") {
      if (auto r = on_file(p, p.stem().string()); !r) return r;
    }
    it.increment(ec);
    if (ec) return fail(fsutil::io_err("dir entry", ec));
  }
  return {};
}

// Accepts only non-empty, all-digit stems whose value fits in uint16. The check inside the loop
// stops long digit strings before uint32 can overflow: "65536" is rejected at its last digit.
// Leading zeros pass, so "007" gives 7.
std::optional<std::uint16_t> parse_code(std::string_view stem) {
  if (stem.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : stem) {
    if (!primitives::text::is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Keep-the-newer write of one clause file; the caller holds the lock.
SysResult<bool> put_newer(const fs::path& file, std::uint64_t issued_at, std::string_view json) {
  // If the stored record's issued_at is equal or greater, it wins: false is returned and the file
  // is left alone. A missing or older record is replaced and true is returned. A read failure is
  // returned, and nothing is written.
  auto stored = fsutil::read_json<ClauseRec>(file);
  if (!stored) return fail(stored.error());
  if (*stored && (*stored)->issued_at >= issued_at) return false;
  auto w = fsutil::write_json(file, ClauseRec{issued_at, std::string(json)});
  if (!w) return fail(w.error());
  return true;
}

// An empty optional means no record file exists. Unlike put_newer, this reads without any lock.
SysResult<std::optional<std::uint64_t>> issued_at_of(const fs::path& file) {
  auto stored = fsutil::read_json<ClauseRec>(file);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>((*stored)->issued_at);
}

SysResult<void> remove_file(const fs::path& file, std::string_view label) {
  // A file that is already gone counts as removed, so clearing twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(fsutil::io_err(label, errno));
  return {};
}

// A store code as file() writes it: decimal, no leading zero.
bool is_code_stem(std::string_view stem) {
  // Converting back with to_string rejects forms like "07", which parse_code accepts but file()
  // never writes.
  const auto code = parse_code(stem);
  return code && std::to_string(*code) == stem;
}

// Only digits and lowercase a to f pass; an uppercase letter or an empty string fails.
bool is_lower_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return primitives::text::is_ascii_digit(c) || (c >= 'a' && c <= 'f');
  });
}

// hex_bytes of a non-empty text.
bool is_hex_stem(std::string_view stem) { return stem.size() % 2 == 0 && is_lower_hex(stem); }

// Sixty-four lowercase hex characters, the length of a SHA-256 digest written in hex.
bool is_sha256_stem(std::string_view stem) { return stem.size() == 64 && is_lower_hex(stem); }

// Calls on_dir for every directory (not a link) of parent whose name passes.
template <class F>
void for_each_subdir(const fs::path& parent, bool (*is_name)(std::string_view), F&& on_dir) {
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // Any open or iteration error ends the walk silently, so a missing parent visits nothing.
  // symlink_status keeps a link to a directory from counting as a directory.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (is_name(it->path().filename().native()) && it->symlink_status(kind).type() == fs::file_type::directory)
      on_dir(it->path());
  }
}

// Removes every regular "STEM.tmp" of dir whose stem names one of its records.
void remove_tmps_in(const fs::path& dir, bool (*is_stem)(std::string_view)) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // The cleanup is best effort: iteration errors end it, and a failed unlink is ignored.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    std::error_code kind;
    if (p.extension() != ".tmp" || !is_stem(p.stem().native()) ||
        it->symlink_status(kind).type() != fs::file_type::regular)
      continue;
    (void)::unlink(p.c_str());
  }
}

}  // namespace

// ---------------------------------------------------------------- store codes

std::optional<std::uint16_t> clause_store_code(std::string_view kind_word) {
  // Looks up a word by linear match, so the table's order (12 listed before 11) does not matter;
  // an unknown word gives nullopt. The number becomes the clause file name, so changing a code
  // makes the store read a different file.
  static constexpr std::pair<std::string_view, std::uint16_t> codes[] = {
      {"schedule", 1}, {"budget", 2},    {"content", 3},      {"apps", 4},       {"learning", 5},
      {"apprules", 6}, {"tethering", 7}, {"update", 8},       {"lifeline", 9},   {"buckets", 10},
      {"gift", 12},    {"maintenance", 11}, {"standdown", 13}, {"listening", 14}, {"alwaysavailable", 15},
  };
  for (const auto& [w, c] : codes)
    if (w == kind_word) return c;
  return std::nullopt;
}

// ---------------------------------------------------------------- records

js::Result<ClauseRec> ClauseRec::read_json(const js::Value& v, const js::Ctx& ctx) {
  // Every field is required; the first missing or unreadable one returns its error, and no record
  // is built.
  auto r = js::RecordReader::open(v, ctx, "ClauseRec", {"issued_at", "json"});
  if (!r) return std::unexpected(r.error());
  auto issued = r->req<std::uint64_t>("issued_at");
  if (!issued) return std::unexpected(issued.error());
  auto json = r->req<std::string>("json");
  if (!json) return std::unexpected(json.error());
  return ClauseRec{*issued, std::move(*json)};
}

js::Ordered ClauseRec::write_json() const {
  return js::ObjectWriter().field("issued_at", issued_at).field("json", json).take();
}

js::Result<CuratorRec> CuratorRec::read_json(const js::Value& v, const js::Ctx& ctx) {
  auto r = js::RecordReader::open(v, ctx, "CuratorRec", {"key", "created_at", "json"});
  if (!r) return std::unexpected(r.error());
  auto key = r->req<std::string>("key");
  if (!key) return std::unexpected(key.error());
  auto created = r->req<std::uint64_t>("created_at");
  if (!created) return std::unexpected(created.error());
  auto json = r->req<std::string>("json");
  if (!json) return std::unexpected(json.error());
  return CuratorRec{std::move(*key), *created, std::move(*json)};
}

js::Ordered CuratorRec::write_json() const {
  return js::ObjectWriter().field("key", key).field("created_at", created_at).field("json", json).take();
}

js::Result<PendingRec> PendingRec::read_json(const js::Value& v, const js::Ctx& ctx) {
  auto r = js::RecordReader::open(v, ctx, "PendingRec", {"id", "json"});
  if (!r) return std::unexpected(r.error());
  auto id = r->req<std::string>("id");
  if (!id) return std::unexpected(id.error());
  auto json = r->req<std::string>("json");
  if (!json) return std::unexpected(json.error());
  return PendingRec{std::move(*id), std::move(*json)};
}

js::Ordered PendingRec::write_json() const { return js::ObjectWriter().field("id", id).field("json", json).take(); }

// ---------------------------------------------------------------- ledgers

SysResult<std::optional<std::string>> RealUsageStore::load_snapshot() { return fsutil::read_opt(root_ / "usage.json"); }

SysResult<std::optional<std::string>> RealExtensionStore::load_snapshot() {
  return fsutil::read_opt(root_ / "extension.json");
}

// ---------------------------------------------------------------- clauses

fs::path RealClauseStore::file(std::uint16_t code) const { return json_file(root_ / "clauses", std::to_string(code)); }

// Reads without the lock and gives nullopt when no clause file exists for the code.
SysResult<std::optional<ClauseRec>> RealClauseStore::get_clause(std::uint16_t code) {
  return fsutil::read_json<ClauseRec>(file(code));
}

SysResult<bool> RealClauseStore::put_clause(std::uint16_t code, std::uint64_t issued_at, std::string_view json) {
  // The lock keeps two writers from both passing the newer check and then overwriting each other.
  return lock_.with([&] { return put_newer(file(code), issued_at, json); });
}

SysResult<std::optional<std::uint64_t>> RealClauseStore::highest_issued_at(std::uint16_t code) {
  return issued_at_of(file(code));
}

// ---------------------------------------------------------------- pairing

SysResult<std::optional<std::string>> RealPairingStore::load() { return fsutil::read_opt(file()); }

// Removing an absent pairing file succeeds.
SysResult<void> RealPairingStore::clear() { return remove_file(file(), "remove pairing"); }

// ---------------------------------------------------------------- pending

fs::path RealPendingStore::file(std::string_view id) const { return json_file(root_ / "pending", fsutil::hex_bytes(id)); }

// There is no lock and no age check, so a later put of the same id overwrites the earlier one. The
// id is stored inside the record because list() takes ids from file contents, not from the hex
// file names.
SysResult<void> RealPendingStore::put(std::string_view id, std::string_view json) {
  return fsutil::write_json(file(id), PendingRec{std::string(id), std::string(json)});
}

SysResult<std::vector<std::pair<std::string, std::string>>> RealPendingStore::list() {
  std::vector<std::pair<std::string, std::string>> out;
  // The stem is ignored. A record that fails to read aborts the whole listing, and a file for
  // which read_json returns no record is skipped.
  auto r = each_json_file(root_ / "pending", "read_dir pending", [&](const fs::path& p, const std::string&) {
    auto rec = fsutil::read_json<PendingRec>(p);
    if (!rec) return SysResult<void>(std::unexpected(rec.error()));
    if (*rec) out.emplace_back(std::move((*rec)->id), std::move((*rec)->json));
    return SysResult<void>{};
  });
  if (!r) return fail(r.error());
  // Sorting by id, then by json, makes the result independent of directory order.
  std::sort(out.begin(), out.end());
  return out;
}

SysResult<void> RealPendingStore::remove(std::string_view id) { return remove_file(file(id), "remove pending"); }

// ---------------------------------------------------------------- replay guard

SysResult<ConsumedMap> RealConsumedIdStore::load() const {
  // A missing consumed file reads as an empty map.
  auto m = fsutil::read_json<ConsumedMap>(file());
  if (!m) return fail(m.error());
  if (!*m) return ConsumedMap{};
  return std::move(**m);
}

// Returns true only for the first call with a given id. That call records the hex id with its
// expiry and writes the map, and later calls find the key and get false. Because the read, check
// and write all happen under the lock, two concurrent callers with one id cannot both get true. A
// failed write returns an error.
SysResult<bool> RealConsumedIdStore::check_and_consume(const std::array<std::uint8_t, 32>& id, std::uint64_t expiry) {
  return lock_.with([&]() -> SysResult<bool> {
    auto map = load();
    if (!map) return fail(map.error());
    std::string key = fsutil::hex_bytes(id);
    if (map->contains(key)) return false;
    map->emplace(std::move(key), expiry);
    if (auto w = fsutil::write_json(file(), *map); !w) return fail(w.error());
    return true;
  });
}

SysResult<void> RealConsumedIdStore::purge_expired(std::uint64_t now) {
  return lock_.with([&]() -> SysResult<void> {
    auto map = load();
    if (!map) return fail(map.error());
    // Entries whose expiry is at or before now are dropped; for example, expiry 100 goes when now
    // is 100. The file is rewritten only when something was dropped.
    auto dropped = std::erase_if(*map, [&](const auto& kv) { return kv.second <= now; });
    if (dropped == 0) return {};
    return fsutil::write_json(file(), *map);
  });
}

// ---------------------------------------------------------------- leftovers

void remove_leftover_tmps(const fs::path& root) {
  // Each directory is matched with the stem rule of its own record names, so only temporaries of
  // record files are removed.
  remove_tmps_in(root / "clauses", is_code_stem);
  remove_tmps_in(root / "curator", is_hex_stem);
  remove_tmps_in(root / "pending", is_hex_stem);
  // The consumed map lives directly in root, so only consumed.tmp is taken from there.
  remove_tmps_in(root, [](std::string_view stem) { return stem == "consumed"; });
  // A child text without hexadecimal digits files its clauses straight
  // under children/.
  remove_tmps_in(root / "children" / "clauses", is_code_stem);
  // Children whose text has hex digits get a lowercase hex subdirectory under children/.
  for_each_subdir(root / "children", is_lower_hex,
                  [](const fs::path& dir) { remove_tmps_in(dir / "clauses", is_code_stem); });
  // The approved-program store: approved/HASH/run and applications/HASH.desktop.
  remove_tmps_in(root / "applications", is_sha256_stem);
  // Each approved entry is a directory named by a SHA-256 hex string that holds a run file.
  for_each_subdir(root / "approved", is_sha256_stem, [](const fs::path& dir) {
    remove_tmps_in(dir, [](std::string_view stem) { return stem == "run"; });
  });
}

// ---------------------------------------------------------------- child clauses

fs::path RealChildClauseStore::clauses_dir(std::string_view child) const {
  // Keeps only the hex digits of the child text, lowercased. For example "Ab-9z" gives "ab9", so
  // its clauses go in children/ab9/clauses. Texts with the same hex digits map to one directory.
  std::string hex;
  for (char c : child)
    if (primitives::text::is_ascii_hexdigit(c)) hex.push_back(primitives::text::is_ascii_upper(c) ? char(c - 'A' + 'a') : c);
  return root_ / "children" / hex / "clauses";
}

fs::path RealChildClauseStore::file(std::string_view child, std::uint16_t code) const {
  return json_file(clauses_dir(child), std::to_string(code));
}

SysResult<std::vector<std::pair<std::uint16_t, std::string>>> RealChildClauseStore::clauses_for(
    std::string_view child) {
  std::vector<std::pair<std::uint16_t, std::string>> out;
  // Stems that are not codes are skipped, for example notes.json. A stem such as "07" still
  // parses, as code 7.
  auto r = each_json_file(clauses_dir(child), "read_dir child clauses", [&](const fs::path& p, const std::string& stem) {
    auto code = parse_code(stem);
    if (!code) return SysResult<void>{};
    auto rec = fsutil::read_json<ClauseRec>(p);
    if (!rec) return SysResult<void>(std::unexpected(rec.error()));
    if (*rec) out.emplace_back(*code, std::move((*rec)->json));
    return SysResult<void>{};
  });
  if (!r) return fail(r.error());
  // A stable sort by code alone keeps directory order among equal codes.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

SysResult<std::optional<ClauseRec>> RealChildClauseStore::get_child_clause(std::string_view child, std::uint16_t code) {
  return fsutil::read_json<ClauseRec>(file(child, code));
}

SysResult<bool> RealChildClauseStore::put_child_clause(std::string_view child, std::uint16_t code,
                                                       std::uint64_t issued_at, std::string_view json) {
  // The same keep-the-newer rule as top-level clauses applies, under this store's lock.
  return lock_.with([&] { return put_newer(file(child, code), issued_at, json); });
}

SysResult<std::optional<std::uint64_t>> RealChildClauseStore::highest_issued_at(std::string_view child,
                                                                                std::uint16_t code) {
  return issued_at_of(file(child, code));
}

// Removes the child's whole clauses directory under the lock; a directory that does not exist
// counts as cleared.
SysResult<void> RealChildClauseStore::clear_for(std::string_view child) {
  return lock_.with([&]() -> SysResult<void> {
    std::error_code ec;
    fs::remove_all(clauses_dir(child), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(fsutil::io_err("remove child clauses", ec));
    return {};
  });
}

// ---------------------------------------------------------------- curator lists

fs::path RealCuratorListStore::file(std::string_view key) const {
  return json_file(root_ / "curator", fsutil::hex_bytes(key));
}

// Keeps the newer list by created_at; an equal created_at does not replace the stored list and
// returns false.
SysResult<bool> RealCuratorListStore::put_list(std::string_view key, std::uint64_t created_at, std::string_view json) {
  return lock_.with([&]() -> SysResult<bool> {
    const fs::path f = file(key);
    auto stored = fsutil::read_json<CuratorRec>(f);
    if (!stored) return fail(stored.error());
    if (*stored && (*stored)->created_at >= created_at) return false;
    auto w = fsutil::write_json(f, CuratorRec{std::string(key), created_at, std::string(json)});
    if (!w) return fail(w.error());
    return true;
  });
}

// Returns only the json of each list, ordered by key through a stable sort; keys are dropped from
// the result.
SysResult<std::vector<std::string>> RealCuratorListStore::all_lists() {
  std::vector<std::pair<std::string, std::string>> recs;
  auto r = each_json_file(root_ / "curator", "read_dir curator", [&](const fs::path& p, const std::string&) {
    auto rec = fsutil::read_json<CuratorRec>(p);
    if (!rec) return SysResult<void>(std::unexpected(rec.error()));
    if (*rec) recs.emplace_back(std::move((*rec)->key), std::move((*rec)->json));
    return SysResult<void>{};
  });
  if (!r) return fail(r.error());
  std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(recs.size());
  for (auto& [k, j] : recs) out.push_back(std::move(j));
  return out;
}

}  // namespace tavrin::sys
