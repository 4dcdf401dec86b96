#pragma once
// The daemon's JSON stores under its state directory ("/var/lib/tavrin" in
// production, any directory in tests).
//
// The stores keep texts: they never parse a clause body, a request record, a
// curator list, a pairing or a ledger. They file, compare by time, list and
// remove; the callers decide what the texts mean. Every call goes to disk,
// nothing is cached, and every write replaces its file whole
// (fsutil::write_json). A stored file that cannot be read or parsed is never
// skipped or repaired: every read, listing or keep-the-newer write that
// meets it fails until it is removed.
//
// Files under the root:
//   clauses/CODE.json                 RealClauseStore       ClauseRec
//   children/CHILD/clauses/CODE.json  RealChildClauseStore  ClauseRec
//   curator/HEXKEY.json               RealCuratorListStore  CuratorRec
//   pending/HEXID.json                RealPendingStore      PendingRec
//   consumed.json                     RealConsumedIdStore   {hex id: expiry}
//   pairing.json                      RealPairingStore      (read and removed only)
//   usage.json                        RealUsageStore        (read only)
//   extension.json                    RealExtensionStore    (read only)
// CODE is the store code in decimal; CHILD the child text reduced to its
// hexadecimal digits, lowered; HEXKEY and HEXID are hex_bytes of the text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/consumed.hpp"
#include "tavrin/sys/error.hpp"
#include "tavrin/sys/named_lock.hpp"

namespace tavrin::sys {

inline constexpr std::string_view kDefaultStateRoot = "/var/lib/tavrin";

// ---------------------------------------------------------------- store codes

// Clause kinds take 1..15 in their declaration order, except that "gift" is
// 12 and "maintenance" 11.
inline constexpr std::uint16_t kUsageSyncCode = 100;       // a child's latest usage sync
inline constexpr std::uint16_t kStandDownStartCode = 101;  // start record of the stand-down in force
// The store code of a clause kind's wire word ("schedule" -> 1, ...); none
// for an unknown word.
std::optional<std::uint16_t> clause_store_code(std::string_view kind_word);

// ---------------------------------------------------------------- records

struct ClauseRec {
  std::uint64_t issued_at = 0;  // "issued_at"
  std::string json;             // "json"

  static primitives::json::Result<ClauseRec> read_json(const primitives::json::Value& v,
                                                       const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const ClauseRec&, const ClauseRec&) = default;
};

struct CuratorRec {
  std::string key;               // "key"
  std::uint64_t created_at = 0;  // "created_at"
  std::string json;              // "json"

  static primitives::json::Result<CuratorRec> read_json(const primitives::json::Value& v,
                                                        const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const CuratorRec&, const CuratorRec&) = default;
};

struct PendingRec {
  std::string id;    // "id", the request id as given
  std::string json;  // "json", the request record's text

  static primitives::json::Result<PendingRec> read_json(const primitives::json::Value& v,
                                                        const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const PendingRec&, const PendingRec&) = default;
};

// The replay guard's content: 64-digit id -> expiry, keys in byte order.
using ConsumedMap = std::map<std::string, std::uint64_t>;

// ---------------------------------------------------------------- ports

class UsageStore {
 public:
  virtual ~UsageStore() = default;
  // The device-wide usage ledger snapshot's text, when present.
  virtual SysResult<std::optional<std::string>> load_snapshot() = 0;
};

class ExtensionStore {
 public:
  virtual ~ExtensionStore() = default;
  // The device-wide extension ledger snapshot's text, when present.
  virtual SysResult<std::optional<std::string>> load_snapshot() = 0;
};

// Device-wide clauses.
class ClauseStore {
 public:
  virtual ~ClauseStore() = default;
  virtual SysResult<std::optional<ClauseRec>> get_clause(std::uint16_t code) = 0;
  // True when written; false when the stored record is as new or newer.
  virtual SysResult<bool> put_clause(std::uint16_t code, std::uint64_t issued_at, std::string_view json) = 0;
  virtual SysResult<std::optional<std::uint64_t>> highest_issued_at(std::uint16_t code) = 0;
};

class PairingStore {
 public:
  virtual ~PairingStore() = default;
  // The pairing file's text, when present; the caller parses it.
  virtual SysResult<std::optional<std::string>> load() = 0;
  // Removes the pairing file; a missing file is success.
  virtual SysResult<void> clear() = 0;
};

// One record per brokered request.
class PendingStore {
 public:
  virtual ~PendingStore() = default;
  // Writes {id, json} to the id's file, replacing whatever was there.
  virtual SysResult<void> put(std::string_view id, std::string_view json) = 0;
  // Every (id, json), sorted by id, then json.
  virtual SysResult<std::vector<std::pair<std::string, std::string>>> list() = 0;
  // A missing file is success.
  virtual SysResult<void> remove(std::string_view id) = 0;
};

// Per-child clauses and records (codes 100 and 101 among them).
class ChildClauseStore {
 public:
  virtual ~ChildClauseStore() = default;
  // Every (code, json) of the child, by code ascending; empty for a child
  // without a directory.
  virtual SysResult<std::vector<std::pair<std::uint16_t, std::string>>> clauses_for(std::string_view child) = 0;
  virtual SysResult<std::optional<ClauseRec>> get_child_clause(std::string_view child, std::uint16_t code) = 0;
  virtual SysResult<bool> put_child_clause(std::string_view child, std::uint16_t code, std::uint64_t issued_at,
                                           std::string_view json) = 0;
  virtual SysResult<std::optional<std::uint64_t>> highest_issued_at(std::string_view child, std::uint16_t code) = 0;
  // Removes the child's clauses directory with all it holds.
  virtual SysResult<void> clear_for(std::string_view child) = 0;
};

class CuratorListStore {
 public:
  virtual ~CuratorListStore() = default;
  // True when written; false when the stored list under the key is as new or
  // newer.
  virtual SysResult<bool> put_list(std::string_view key, std::uint64_t created_at, std::string_view json) = 0;
  // The json texts, by key in byte order.
  virtual SysResult<std::vector<std::string>> all_lists() = 0;
};

// ---------------------------------------------------------------- real stores

// Start-up: removes the temporary files the real stores' writes leave behind
// when the process is killed between a write and its rename
// (clauses/CODE.tmp, children/CHILD/clauses/CODE.tmp, curator/HEXKEY.tmp,
// pending/HEXID.tmp, consumed.tmp under the root), and those of the
// approved-program store (approved/HASH/run.tmp, applications/HASH.tmp).
// Only names those writes make are touched: other programs' files, the
// pairing file's temporary among them, stay. Failures are ignored.
void remove_leftover_tmps(const std::filesystem::path& root);

class RealUsageStore final : public UsageStore {
 public:
  RealUsageStore() : RealUsageStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealUsageStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<std::optional<std::string>> load_snapshot() override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

class RealExtensionStore final : public ExtensionStore {
 public:
  RealExtensionStore() : RealExtensionStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealExtensionStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<std::optional<std::string>> load_snapshot() override;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

class RealClauseStore final : public ClauseStore {
 public:
  RealClauseStore() : RealClauseStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealClauseStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<std::optional<ClauseRec>> get_clause(std::uint16_t code) override;
  SysResult<bool> put_clause(std::uint16_t code, std::uint64_t issued_at, std::string_view json) override;
  SysResult<std::optional<std::uint64_t>> highest_issued_at(std::uint16_t code) override;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::uint16_t code) const;

 private:
  std::filesystem::path root_;
  NamedLock lock_{"clause lock"};
};

class RealPairingStore final : public PairingStore {
 public:
  RealPairingStore() : RealPairingStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealPairingStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<std::optional<std::string>> load() override;
  SysResult<void> clear() override;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file() const { return root_ / "pairing.json"; }

 private:
  std::filesystem::path root_;
};

class RealPendingStore final : public PendingStore {
 public:
  RealPendingStore() : RealPendingStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealPendingStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<void> put(std::string_view id, std::string_view json) override;
  SysResult<std::vector<std::pair<std::string, std::string>>> list() override;
  SysResult<void> remove(std::string_view id) override;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::string_view id) const;

 private:
  std::filesystem::path root_;
};

class RealConsumedIdStore final : public ConsumedIdStore {
 public:
  RealConsumedIdStore() : RealConsumedIdStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealConsumedIdStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<bool> check_and_consume(const std::array<std::uint8_t, 32>& id, std::uint64_t expiry) override;
  SysResult<void> purge_expired(std::uint64_t now) override;
  // The stored map; empty when the file is missing.
  SysResult<ConsumedMap> load() const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file() const { return root_ / "consumed.json"; }

 private:
  std::filesystem::path root_;
  NamedLock lock_{"consumed lock"};
};

class RealChildClauseStore final : public ChildClauseStore {
 public:
  RealChildClauseStore() : RealChildClauseStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealChildClauseStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<std::vector<std::pair<std::uint16_t, std::string>>> clauses_for(std::string_view child) override;
  SysResult<std::optional<ClauseRec>> get_child_clause(std::string_view child, std::uint16_t code) override;
  SysResult<bool> put_child_clause(std::string_view child, std::uint16_t code, std::uint64_t issued_at,
                                   std::string_view json) override;
  SysResult<std::optional<std::uint64_t>> highest_issued_at(std::string_view child, std::uint16_t code) override;
  SysResult<void> clear_for(std::string_view child) override;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path clauses_dir(std::string_view child) const;
  std::filesystem::path file(std::string_view child, std::uint16_t code) const;

 private:
  std::filesystem::path root_;
  NamedLock lock_{"child clause lock"};
};

class RealCuratorListStore final : public CuratorListStore {
 public:
  RealCuratorListStore() : RealCuratorListStore(std::filesystem::path(kDefaultStateRoot)) {}
  explicit RealCuratorListStore(std::filesystem::path root) : root_(std::move(root)) {}
  SysResult<bool> put_list(std::string_view key, std::uint64_t created_at, std::string_view json) override;
  SysResult<std::vector<std::string>> all_lists() override;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path file(std::string_view key) const;

 private:
  std::filesystem::path root_;
  NamedLock lock_{"curator lock"};
};

}  // namespace tavrin::sys
