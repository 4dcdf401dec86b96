/*
 * Exercises the file-backed stores under one state root: clause records per code and per child,
 * pending requests, curator lists, pairing, ledger snapshots and the consumed-id map. Each test
 * builds stores over a fresh TempDir, writes through their methods, and checks the exact files and
 * JSON they leave using slurp and spit. Stores that keep a timestamp accept a write only when it
 * is strictly newer. A file that fails to parse makes every later use of it an error until it is
 * removed. A last test covers remove_leftover_tmps, which clears only the stores' own temporary
 * files.
 */
#include "tavrin/sys/persistence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sys_temp_dir.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// It mixes hex letters and digits, so upper-casing it in a test below changes it.
const std::string kChild = "c0ffee" + std::string(58, '1');  // 64 lower-case digits

std::string fsutil_hex(const std::array<std::uint8_t, 32>& id) {
  return fsutil::hex_bytes(std::span<const std::uint8_t>(id));
}

::testing::AssertionResult starts_with(const std::string& s, const std::string& prefix) {
  // rfind from position 0 can only match at the start, so this is a prefix test that prints both
  // strings when it fails.
  if (s.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << s << "\" does not start with \"" << prefix << '"';
}

TEST(StoreCodes, ClauseKindsAndFixedCodes) {
  const std::pair<const char*, std::uint16_t> rows[] = {
      {"schedule", 1},  {"budget", 2},    {"content", 3},      {"apps", 4},        {"learning", 5},
      {"apprules", 6},  {"tethering", 7}, {"update", 8},       {"lifeline", 9},    {"buckets", 10},
      {"maintenance", 11}, {"gift", 12},  {"standdown", 13},   {"listening", 14},  {"alwaysavailable", 15},
  };
  // Each of the fifteen words maps to its fixed code. The lookup is exact, so the capitalised word
  // and the empty word find nothing.
  for (const auto& [word, code] : rows) EXPECT_EQ(clause_store_code(word), code) << word;
  EXPECT_EQ(clause_store_code("Schedule"), std::nullopt);
  EXPECT_EQ(clause_store_code(""), std::nullopt);
  // These two codes have no word and sit above the word codes, yet they are stored per child like
  // any other code, as the listing test shows.
  EXPECT_EQ(kUsageSyncCode, 100);
  EXPECT_EQ(kStandDownStartCode, 101);
}

TEST(ClauseStore, KeepsTheNewerAndNamesFilesByCode) {
  TempDir t;
  RealClauseStore s(t.path());
  EXPECT_EQ(s.get_clause(3).value(), std::nullopt);
  EXPECT_EQ(s.highest_issued_at(3).value(), std::nullopt);

  // The record holds issued_at and the clause text escaped as a JSON string. put_clause returns
  // true because nothing was stored before.
  EXPECT_TRUE(s.put_clause(3, 10, R"({"v":1})").value());
  const fs::path file = t / "clauses/3.json";
  EXPECT_EQ(s.file(3), file);
  const std::string first = slurp(file);
  EXPECT_EQ(first, R"({"issued_at":10,"json":"{\"v\":1}"})");

  // A put must have a strictly greater issued_at. Against a stored 10, both 10 and 9 return false
  // and leave the file byte-for-byte the same.
  EXPECT_FALSE(s.put_clause(3, 10, "same time").value());
  EXPECT_FALSE(s.put_clause(3, 9, "older").value());
  EXPECT_EQ(slurp(file), first);

  EXPECT_TRUE(s.put_clause(3, 11, "newer").value());
  EXPECT_EQ(s.get_clause(3).value(), (ClauseRec{11, "newer"}));
  EXPECT_EQ(s.highest_issued_at(3).value(), 11u);
  // Other codes are other files.
  EXPECT_EQ(s.get_clause(1).value(), std::nullopt);
  // The top uint16 code is accepted, and issued_at 0 with empty text is still stored when no
  // record exists.
  EXPECT_TRUE(s.put_clause(65535, 0, "").value());
  EXPECT_TRUE(fs::exists(t / "clauses/65535.json"));
}

TEST(ChildClauseStore, DamagedFileBlocksEveryUseUntilRemoved) {
  TempDir t;
  RealChildClauseStore s(t.path());
  const fs::path file = t / "children" / kChild / "clauses/2.json";
  spit(file, "{not json");

  // A parse failure comes back as an error starting with "io error: parse: ". The put leaves the
  // bad file in place, so even a much newer issued_at cannot overwrite it.
  auto put = s.put_child_clause(kChild, 2, 99, "x");
  ASSERT_FALSE(put);
  EXPECT_TRUE(starts_with(put.error().to_string(), "io error: parse: "));
  EXPECT_EQ(slurp(file), "{not json");
  EXPECT_FALSE(s.put_child_clause(kChild, 2, 100, "x"));
  EXPECT_FALSE(s.get_child_clause(kChild, 2));
  EXPECT_FALSE(s.highest_issued_at(kChild, 2));
  auto list = s.clauses_for(kChild);
  ASSERT_FALSE(list);
  EXPECT_TRUE(starts_with(list.error().to_string(), "io error: parse: "));
  // Other codes of the same child are unaffected by a single read.
  EXPECT_TRUE(s.put_child_clause(kChild, 1, 5, "ok").value());

  // Removing the file by hand lifts the block. After that even issued_at 1 is accepted, since
  // there is nothing to compare it with.
  fs::remove(file);
  EXPECT_TRUE(s.put_child_clause(kChild, 2, 1, "fresh").value());
  EXPECT_EQ(s.clauses_for(kChild).value().size(), 2u);
}

TEST(ChildClauseStore, ListingOrderAndSkippedNames) {
  TempDir t;
  RealChildClauseStore s(t.path());
  // A child without a directory lists as empty rather than failing.
  EXPECT_TRUE(s.clauses_for(kChild).value().empty());  // no directory yet

  ASSERT_TRUE(s.put_child_clause(kChild, 101, 3, "standdown start").value());
  ASSERT_TRUE(s.put_child_clause(kChild, 2, 1, "budget").value());
  ASSERT_TRUE(s.put_child_clause(kChild, 100, 2, "usage sync").value());
  ASSERT_TRUE(s.put_child_clause(kChild, 1, 1, "schedule").value());
  const fs::path dir = s.clauses_dir(kChild);
  EXPECT_EQ(dir, t / "children" / kChild / "clauses");
  // 007.json is read as code 7. Names that are not a decimal from 0 to 65535 followed by a
  // lower-case .json are skipped without being parsed, which is why notes.json does not fail the
  // listing.
  spit(dir / "007.json", R"({"issued_at":1,"json":"leading zeros"})");
  spit(dir / "notes.json", "not even json");
  spit(dir / "70000.json", "out of range");
  spit(dir / "-1.json", "signed");
  spit(dir / "3.tmp", "left over");
  spit(dir / "4.JSON", "wrong case");

  std::vector<std::pair<std::uint16_t, std::string>> expected = {
      {1, "schedule"}, {2, "budget"}, {7, "leading zeros"}, {100, "usage sync"}, {101, "standdown start"}};
  // Entries come back sorted by numeric code (1, 2, 7, 100, 101), not in write order or in
  // file-name order.
  EXPECT_EQ(s.clauses_for(kChild).value(), expected);
}

TEST(ChildClauseStore, ChildTextIsReducedToLowerCaseHexDigits) {
  TempDir t;
  RealChildClauseStore s(t.path());
  std::string upper = kChild;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  // An upper-case key lands in the same directory as its lower-case form.
  ASSERT_TRUE(s.put_child_clause(upper, 5, 1, "learning").value());
  EXPECT_EQ(s.get_child_clause(kChild, 5).value(), (ClauseRec{1, "learning"}));
  // Non-hex characters are dropped and letters are folded: "AB-cd zz:9" becomes abcd9.
  EXPECT_EQ(s.clauses_dir("AB-cd zz:9"), t / "children/abcd9/clauses");
}

TEST(ChildClauseStore, ClearForRemovesOnlyTheClauses) {
  TempDir t;
  RealChildClauseStore s(t.path());
  // Clearing a child that has nothing stored succeeds.
  EXPECT_TRUE(s.clear_for(kChild));  // nothing there yet
  ASSERT_TRUE(s.put_child_clause(kChild, 1, 1, "a").value());
  ASSERT_TRUE(s.put_child_clause(kChild, 100, 1, "b").value());
  const std::string other = "ab" + std::string(62, '0');
  ASSERT_TRUE(s.put_child_clause(other, 1, 1, "other child").value());
  spit(t / "children" / kChild / "keep.txt", "stays");
  spit(t / "children/1000.usage.json", "usage");

  // Only this child's clauses directory goes. Other files in the child's directory, other children
  // and the children/1000.usage.json ledger all stay.
  ASSERT_TRUE(s.clear_for(kChild));
  EXPECT_FALSE(fs::exists(s.clauses_dir(kChild)));
  EXPECT_EQ(slurp(t / "children" / kChild / "keep.txt"), "stays");
  EXPECT_EQ(slurp(t / "children/1000.usage.json"), "usage");
  EXPECT_EQ(s.clauses_for(other).value().size(), 1u);
  EXPECT_TRUE(s.clauses_for(kChild).value().empty());
}

TEST(PendingStore, FilesNamedByHexOfTheIdText) {
  TempDir t;
  RealPendingStore s(t.path());
  ASSERT_TRUE(s.put("ab", R"({"req_id":"ab"})"));
  // The record keeps the id text beside the request JSON, and list returns the two as a pair.
  EXPECT_EQ(slurp(t / "pending/6162.json"), R"({"id":"ab","json":"{\"req_id\":\"ab\"}"})");

  // A 64-character id gives a 128-digit stem ('f' is 0x66).
  const std::string id64(64, 'f');
  ASSERT_TRUE(s.put(id64, "second"));
  EXPECT_TRUE(fs::exists(t / "pending" / (std::string(128, '6') + ".json")));
  // A put replaces without any comparison.
  ASSERT_TRUE(s.put("ab", "replaced"));
  EXPECT_EQ(slurp(t / "pending/6162.json"), R"({"id":"ab","json":"replaced"})");
}

TEST(PendingStore, ListSortsAndSkipsStrayFilesRemoveIsIdempotent) {
  TempDir t;
  RealPendingStore s(t.path());
  EXPECT_TRUE(s.list().value().empty());
  ASSERT_TRUE(s.put("zz", "3"));
  ASSERT_TRUE(s.put("a/../b", "2"));  // any text is a safe file name
  ASSERT_TRUE(s.put("B", "1"));
  spit(t / "pending/notes.txt", "ignored");
  spit(t / "pending/6162.tmp", "ignored");
  using L = std::vector<std::pair<std::string, std::string>>;
  // The list is sorted by id text in byte order, so "B" comes before "a". Stray .txt and .tmp
  // files are ignored.
  EXPECT_EQ(s.list().value(), (L{{"B", "1"}, {"a/../b", "2"}, {"zz", "3"}}));
  // Hex naming keeps "a/../b" a single file inside pending, so nothing lands elsewhere under the
  // root.
  EXPECT_FALSE(fs::exists(t / "b.json"));

  // Removing an id that is missing still succeeds, so repeated removes are harmless.
  ASSERT_TRUE(s.remove("zz"));
  ASSERT_TRUE(s.remove("zz"));
  ASSERT_TRUE(s.remove("never stored"));
  EXPECT_EQ(s.list().value().size(), 2u);

  // A .json file with a hex stem that does not hold a record fails the whole listing instead of
  // being skipped.
  spit(t / "pending/00.json", "[]");
  auto damaged = s.list();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(starts_with(damaged.error().to_string(), "io error: parse: "));
}

TEST(CuratorListStore, KeepsTheNewerAndListsByKey) {
  TempDir t;
  RealCuratorListStore s(t.path());
  EXPECT_TRUE(s.all_lists().value().empty());
  const std::string a = std::string(64, 'a') + ":kids";
  const std::string b = std::string(64, 'b') + ":news";
  ASSERT_TRUE(s.put_list(b, 20, "list b").value());
  ASSERT_TRUE(s.put_list(a, 10, "list a").value());
  // The same strictly-newer rule applies, compared on created_at.
  EXPECT_FALSE(s.put_list(a, 10, "same time").value());
  EXPECT_FALSE(s.put_list(a, 5, "older").value());
  EXPECT_TRUE(s.put_list(a, 11, "list a2").value());
  spit(t / "curator/notes.txt", "ignored");
  // all_lists returns only the list texts, ordered by key (the "a" key before the "b" key) rather
  // than in write order.
  EXPECT_EQ(s.all_lists().value(), (std::vector<std::string>{"list a2", "list b"}));
  EXPECT_EQ(slurp(s.file(a)), R"({"key":")" + a + R"(","created_at":11,"json":"list a2"})");
  // Keys are named by the hex of their text, as in the pending store.
  EXPECT_EQ(s.file("ab"), t / "curator/6162.json");
}

TEST(Listings, UnreadableDirectoriesAreLabelled) {
  TempDir t;
  RealPendingStore pending(t.path());
  RealCuratorListStore curator(t.path());
  RealChildClauseStore children(t.path());
  // A plain file where a store's directory belongs fails the listing. The error names the read_dir
  // step and carries the OS text for ENOTDIR, error 20.
  spit(t / "pending", "a file where a directory should be");
  spit(t / "curator", "a file too");
  spit(children.clauses_dir(kChild), "and here");
  auto p = pending.list();
  auto c = curator.all_lists();
  auto k = children.clauses_for(kChild);
  ASSERT_FALSE(p);
  ASSERT_FALSE(c);
  ASSERT_FALSE(k);
  EXPECT_EQ(p.error().to_string(), "io error: read_dir pending: Not a directory (os error 20)");
  EXPECT_EQ(c.error().to_string(), "io error: read_dir curator: Not a directory (os error 20)");
  EXPECT_EQ(k.error().to_string(), "io error: read_dir child clauses: Not a directory (os error 20)");
}

TEST(PairingStore, LoadAndClear) {
  TempDir t;
  RealPairingStore s(t.path());
  EXPECT_EQ(s.load().value(), std::nullopt);
  // Clearing when there is no file succeeds.
  EXPECT_TRUE(s.clear());
  spit(t / "pairing.json", "{\n  \"relays\": []\n}");
  EXPECT_EQ(s.load().value(), "{\n  \"relays\": []\n}");
  ASSERT_TRUE(s.clear());
  EXPECT_FALSE(fs::exists(t / "pairing.json"));

  // A directory at pairing.json cannot be removed by clear, which reports the remove step with
  // EISDIR, error 21.
  spit(t / "pairing.json/inside", "x");
  auto r = s.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: remove pairing: Is a directory (os error 21)");
}

TEST(LedgerStores, ReadTheSnapshotsVerbatim) {
  TempDir t;
  RealUsageStore usage(t.path());
  RealExtensionStore extension(t.path());
  // A missing snapshot reads as nullopt. A present one comes back unparsed, byte for byte.
  EXPECT_EQ(usage.load_snapshot().value(), std::nullopt);
  EXPECT_EQ(extension.load_snapshot().value(), std::nullopt);
  spit(t / "usage.json", R"({"tz":"UTC"})");
  spit(t / "extension.json", "not parsed here");
  EXPECT_EQ(usage.load_snapshot().value(), R"({"tz":"UTC"})");
  EXPECT_EQ(extension.load_snapshot().value(), "not parsed here");
}

std::array<std::uint8_t, 32> id_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> id{};
  // Each byte is the seed plus 7 per position, wrapping past 255, so the first byte equals the
  // seed. For example, seed 0xA0 gives A0, A7, AE and so on.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
  return id;
}

TEST(ConsumedIdStore, EachIdOnceWithTheFirstExpiry) {
  TempDir t;
  RealConsumedIdStore s(t.path());
  const auto id = id_of(0xA0);
  // The first consume returns true and records expiry 500. The second returns false and keeps 500,
  // not 900.
  EXPECT_TRUE(s.check_and_consume(id, 500).value());
  EXPECT_FALSE(s.check_and_consume(id, 900).value());
  const std::string key = fsutil_hex(id);
  // The map is written compactly, from hex key to expiry.
  EXPECT_EQ(slurp(t / "consumed.json"), "{\"" + key + "\":500}");

  EXPECT_TRUE(s.check_and_consume(id_of(0x01), 100).value());
  auto map = s.load().value();
  ASSERT_EQ(map.size(), 2u);
  // id_of(0x01) starts with byte 01 and id_of(0xA0) with A0, so the 0x01 key sorts first.
  EXPECT_EQ(map.begin()->first, fsutil_hex(id_of(0x01)));  // ascending byte order
}

TEST(ConsumedIdStore, PurgeDropsExpiredAndRewritesOnlyWhenSomethingWent) {
  TempDir t;
  RealConsumedIdStore s(t.path());
  const std::string k1 = fsutil_hex(id_of(1)), k2 = fsutil_hex(id_of(2));
  // Spaced by hand, so a rewrite would show.
  spit(t / "consumed.json", "{ \"" + k1 + "\": 100, \"" + k2 + "\": 200 }");
  // At 99 nothing has expired, so the hand-spaced file is not rewritten. At 100 the entry expiring
  // at 100 goes, so an expiry equal to the given time counts as expired.
  ASSERT_TRUE(s.purge_expired(99));
  EXPECT_EQ(slurp(t / "consumed.json"), "{ \"" + k1 + "\": 100, \"" + k2 + "\": 200 }");
  ASSERT_TRUE(s.purge_expired(100));
  EXPECT_EQ(slurp(t / "consumed.json"), "{\"" + k2 + "\":200}");
  ASSERT_TRUE(s.purge_expired(1000));
  // When every entry goes, the file holds an empty object rather than being deleted.
  EXPECT_EQ(slurp(t / "consumed.json"), "{}");
}

TEST(ConsumedIdStore, DamagedMapRecordsNothing) {
  TempDir t;
  RealConsumedIdStore s(t.path());
  // A negative expiry does not parse. Both consume and purge then fail, and the file stays
  // untouched.
  spit(t / "consumed.json", R"({"aa":-5})");
  auto r = s.check_and_consume(id_of(3), 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(starts_with(r.error().to_string(), "io error: parse: "));
  EXPECT_FALSE(s.purge_expired(0));
  EXPECT_EQ(slurp(t / "consumed.json"), R"({"aa":-5})");
}

TEST(ConsumedIdStore, EightThreadsOneIdExactlyOneWinner) {
  TempDir t;
  RealConsumedIdStore s(t.path());
  // Ten rounds of eight threads race on one fresh id. Exactly one call may return true and none
  // may error, so a read, check and rewrite of the map must not interleave within one store.
  for (int round = 0; round < 10; ++round) {
    const auto id = id_of(static_cast<std::uint8_t>(round));
    std::atomic<int> winners{0}, errors{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        auto r = s.check_and_consume(id, 1000);
        if (!r) ++errors;
        else if (*r) ++winners;
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners, 1) << round;
    EXPECT_EQ(errors, 0) << round;
  }
  // Each round's single winner leaves one entry, ten in all.
  EXPECT_EQ(s.load().value().size(), 10u);
}

TEST(ConsumedIdStore, EightThreadsDistinctIdsLoseNothing) {
  TempDir t;
  RealConsumedIdStore s(t.path());
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Forty distinct ids, five per thread. An update lost between concurrent rewrites would show
      // as fewer than 40 accepted or stored.
      for (int n = 0; n < 5; ++n)
        if (s.check_and_consume(id_of(static_cast<std::uint8_t>(i * 5 + n)), 1).value_or(false)) ++accepted;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted, 40);
  EXPECT_EQ(s.load().value().size(), 40u);
}

}  // namespace
}  // namespace tavrin::sys

namespace tavrin::sys {
namespace {

// What a kill between a store's write and its rename leaves, by the stores'
// own naming, goes at start-up; nothing else in the state directory does.
TEST(LeftoverTmps, StartUpRemovesTheStoresOwnTemporaryFilesOnly) {
  TempDir t;
  const fs::path root = t.path();
  RealClauseStore clauses(root);
  RealChildClauseStore child(root);
  RealCuratorListStore curator(root);
  RealPendingStore pending(root);
  RealConsumedIdStore consumed(root);
  // Each leftover is the tmp_path of a file a store writes, including a child key that has no hex
  // digit.
  const std::vector<fs::path> leftovers = {
      fsutil::tmp_path(clauses.file(3)),
      fsutil::tmp_path(child.file(kChild, 6)),
      fsutil::tmp_path(child.file(kChild, kUsageSyncCode)),
      fsutil::tmp_path(child.file("xyz", 1)),  // no hexadecimal digit at all
      fsutil::tmp_path(curator.file(kChild)),
      fsutil::tmp_path(pending.file(std::string(64, 'a'))),
      fsutil::tmp_path(pending.file("req-2")),
      fsutil::tmp_path(consumed.file()),
      fsutil::tmp_path(effects::RealApprovedExecStore::bin_path(root, std::string(64, 'b'))),
      fsutil::tmp_path(effects::RealApprovedExecStore::launcher_path(root, std::string(64, 'b'))),
  };
  // Kept are real records and temporaries that a store would not name: leading zeros, upper case,
  // out-of-range codes, non-hex stems, and files outside a store's place.
  const std::vector<fs::path> kept = {
      root / "pairing.json.tmp",  // the pairing programs' own
      root / "device.pub",
      root / "other.tmp",
      clauses.file(3),
      root / "clauses/03.tmp",
      root / "clauses/x.tmp",
      root / "clauses/70000.tmp",
      root / "pending/abc.tmp",
      root / "pending/ABCD.tmp",
      root / "pending/notes.tmp",
      root / "children/1001.usage.json.tmp",  // the daemon's ledgers: not a store's
      root / "children" / kChild / "7.tmp",
      root / "children/XYZ/clauses/1.tmp",
      root / "approved" / std::string(64, 'b') / "other.tmp",
      root / "approved/bbbb/run.tmp",
      root / "applications/game.tmp",
  };
  for (const auto& p : leftovers) spit(p, "half a rec");
  for (const auto& p : kept) spit(p, "keep");
  // A directory at a store's temporary name is left in place rather than removed.
  fs::create_directories(fsutil::tmp_path(curator.file("dir in the way")));

  remove_leftover_tmps(root);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_EQ(slurp(p), "keep") << p;
  EXPECT_TRUE(fs::is_directory(fsutil::tmp_path(curator.file("dir in the way"))));
  // The stores work on as before.
  ASSERT_TRUE(pending.put("req-2", "{}"));
  EXPECT_EQ(pending.list()->size(), 1u);
  // A root that does not exist is passed over without failing the test.
  remove_leftover_tmps(t / "missing");
}

}  // namespace
}  // namespace tavrin::sys
