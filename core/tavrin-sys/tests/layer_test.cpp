/*
 * Checks that a RealSystem built over a state root only works out paths until it is used, that a
 * default one is rooted at /var/lib/tavrin, that its effect adapters write under its own root, and
 * that two values over one root share state only through the files they write.
 */
#include "tavrin/sys/layer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "sys_temp_dir.hpp"

namespace tavrin::sys {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RealSystem, BuildingCreatesNothing) {
  TempDir t;
  RealSystem sys(t / "state");
  EXPECT_FALSE(fs::exists(t / "state"));
  // Building only works out paths. The pending file stem is the hex of the id text, so "ab"
  // becomes 6162.
  EXPECT_EQ(sys.real_pending_store().file("ab"), t / "state/pending/6162.json");

  RealSystem production;
  EXPECT_EQ(production.state_root(), fs::path("/var/lib/tavrin"));
  EXPECT_EQ(production.real_pairing_store().file(), fs::path("/var/lib/tavrin/pairing.json"));
  EXPECT_EQ(production.real_consumed_store().file(), fs::path("/var/lib/tavrin/consumed.json"));
  EXPECT_EQ(production.real_clause_store().file(1), fs::path("/var/lib/tavrin/clauses/1.json"));
}

// The effect adapters of a test value stay under its root: a freeze and a
// policy write land in the scratch tree, never on the machine.
TEST(RealSystem, EffectsOfATestValueStayUnderItsRoot) {
  TempDir t;
  RealSystem sys(t.path());
  const auto group = t / "sys/fs/cgroup/user.slice/user-1000.slice";
  fs::create_directories(group);
  { std::ofstream(group / "cgroup.freeze") << "0"; }
  ASSERT_TRUE(sys.freezer().exists("user.slice/user-1000.slice"));
  ASSERT_TRUE(sys.freezer().freeze("user.slice/user-1000.slice"));
  std::ifstream in(group / "cgroup.freeze");
  std::string v;
  in >> v;
  EXPECT_EQ(v, "1");
  ASSERT_TRUE(sys.dns_plan().apply_plan("{}"));
  EXPECT_TRUE(fs::exists(t / "dns/plan.json"));
  // An approved store with nothing written reads as false, not as an error.
  EXPECT_FALSE(sys.approved_store().contains(std::string(64, 'a')).value());
}

// Two values over one root are independent but meet in the files.
TEST(RealSystem, TwoValuesShareOnlyTheFiles) {
  TempDir t;
  RealSystem loop(t.path());
  RealSystem broker(t.path());
  EXPECT_NE(&loop.clause_store(), &broker.clause_store());
  SystemLayer& a = loop;
  SystemLayer& b = broker;
  // A clause written through one value is seen by the other's reads, and it refuses the same
  // issued_at there, because the files are the only link between them.
  ASSERT_TRUE(a.child_clause_store().put_child_clause(std::string(64, 'a'), 13, 7, "standdown").value());
  EXPECT_EQ(b.child_clause_store().highest_issued_at(std::string(64, 'a'), 13).value(), 7u);
  EXPECT_FALSE(b.child_clause_store().put_child_clause(std::string(64, 'a'), 13, 7, "again").value());
  std::array<std::uint8_t, 32> id{};
  id[0] = 1;
  EXPECT_TRUE(a.consumed_store().check_and_consume(id, 10).value());
  EXPECT_FALSE(b.consumed_store().check_and_consume(id, 10).value());
  ASSERT_TRUE(b.pending_store().put("r1", "{}"));
  EXPECT_EQ(a.pending_store().list().value().size(), 1u);
  EXPECT_GT(a.clock().now_utc(), 0u);
}

}  // namespace
}  // namespace tavrin::sys
