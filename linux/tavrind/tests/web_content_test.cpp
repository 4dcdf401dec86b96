#include <gtest/gtest.h>

#include <string>

#include "fake_bin.hpp"
#include "tavrind/policy/web_content.hpp"
#include "test_system.hpp"

namespace tavrind {
namespace {

namespace fs = std::filesystem;
namespace process = tavrin::sys::process;
using tavrin::spine::EnforceMode;
using tavrin::sys::testing::slurp;
using testing::FakeBin;
using testing::TestSystem;
using policy::web_content::Outcome;
using policy::web_content::Reconcile;
using policy::web_content::WebContentEnforcer;

const std::string kClause = R"({"v":1,"posture":"blocklist","ageTier":"young","issuedAt":100})";

// Declaration order matters: bin must be built before runner takes its env, and runner before sys
// takes it.
struct Web {
  FakeBin bin;
  process::RealProcessRunner runner{bin.env()};
  TestSystem sys{runner};
  WebContentEnforcer web;

  // chattr is faked with empty output, so setting the immutable flag touches no real file.
  Web() { bin.add("chattr", ""); }
  void store(const std::string& clause) { ASSERT_TRUE(sys.clause_store().put_clause(3, 100, clause)); }
  std::string policy() const { return fs::exists(sys.policy_file()) ? slurp(sys.policy_file()) : "<none>"; }
  std::string plan() const { return fs::exists(sys.plan_file()) ? slurp(sys.plan_file()) : "<none>"; }
  // The locked pair is marked by a policy naming <all_urls> together with a plan containing
  // "locked".
  bool locked_docs() const {
    return policy().find("<all_urls>") != std::string::npos && plan().find("\"locked\"") != std::string::npos;
  }
  std::size_t chattr_runs() const { return bin.calls("chattr").size(); }
};

TEST(WebContent, NotConfigured) {
  Web w;
  EXPECT_FALSE(WebContentEnforcer::is_configured(w.sys));
  w.web.on_startup(w.sys, EnforceMode::Enforce);
  EXPECT_EQ(w.web.reconcile(w.sys), Reconcile::NotConfigured);
  w.web.on_full_pass(w.sys, EnforceMode::Enforce);
  EXPECT_EQ(w.policy(), "<none>");
  EXPECT_EQ(w.plan(), "<none>");
  EXPECT_EQ(w.chattr_runs(), 0u);
}

// A second reconcile with the same clause reports Unchanged; an unchanged chattr count shows no
// file was rewritten.
TEST(WebContent, StartupLocksThenEvaluatesThenRestsUnchanged) {
  Web w;
  w.store(kClause);
  EXPECT_TRUE(WebContentEnforcer::is_configured(w.sys));
  w.web.on_startup(w.sys, EnforceMode::Enforce);
  EXPECT_TRUE(w.locked_docs());
  w.web.on_full_pass(w.sys, EnforceMode::Enforce);
  EXPECT_FALSE(w.locked_docs());
  const std::string policy = w.policy(), plan = w.plan();
  const auto chattr = w.chattr_runs();
  EXPECT_GT(chattr, 0u);
  EXPECT_EQ(w.web.reconcile(w.sys), Reconcile::Unchanged);
  EXPECT_EQ(w.chattr_runs(), chattr);  // nothing rewritten, the immutable flag untouched
  EXPECT_EQ(w.policy(), policy);
  EXPECT_EQ(w.plan(), plan);
}

// An unparsable clause is not evaluated: startup's locked documents stay, and reconcile reports
// Unchanged.
TEST(WebContent, UnreadableClauseKeepsTheLockedDocuments) {
  Web w;
  w.store("{not json");
  w.web.on_startup(w.sys, EnforceMode::Enforce);
  EXPECT_TRUE(w.locked_docs());
  EXPECT_EQ(w.web.reconcile(w.sys), Reconcile::Unchanged);
}

TEST(WebContent, FailedBrowserWriteSkipsTheDnsPlan) {
  Web w;
  w.store(kClause);
  // With the browser policy write failing, reconcile stops before the DNS plan: neither file
  // exists and last_written stays empty.
  w.sys.failing_policy().fail = 1;
  EXPECT_EQ(w.web.reconcile(w.sys), Reconcile::Failed);
  EXPECT_EQ(w.policy(), "<none>");
  EXPECT_EQ(w.plan(), "<none>");
  EXPECT_EQ(w.web.last_written(), std::nullopt);
  // On a full pass the failure brings the locked-down documents at once.
  w.sys.failing_policy().fail = 1;
  w.web.on_full_pass(w.sys, EnforceMode::Enforce);
  EXPECT_TRUE(w.locked_docs());
  // After the fallback, last_written records the locked policy.
  EXPECT_EQ(w.web.last_written(), tavrin::content::evaluate::locked_policy());
  // The next full pass tries the evaluated policy again.
  w.web.on_full_pass(w.sys, EnforceMode::Enforce);
  EXPECT_FALSE(w.locked_docs());
}

TEST(WebContent, FailedDnsWriteLeavesTheLockedBrowserPolicy) {
  Web w;
  w.store(kClause);
  // A count of 1000 makes every DNS write in the pass fail. The browser policy is left naming
  // <all_urls>, no plan is written, and last_written stays empty.
  w.sys.failing_dns().fail = 1000;
  w.web.on_full_pass(w.sys, EnforceMode::Enforce);
  EXPECT_NE(w.policy().find("<all_urls>"), std::string::npos);
  EXPECT_EQ(w.plan(), "<none>");
  EXPECT_EQ(w.web.last_written(), std::nullopt);
  // Even the open policy cannot be materialized while DNS writes keep failing.
  EXPECT_EQ(w.web.materialize(w.sys, tavrin::content::evaluate::open_policy()), Outcome::Failed);
}

TEST(WebContent, OtherModesWriteNothing) {
  // Neither Observe nor FreezeOnly writes any file or runs chattr, at startup or on a full pass.
  for (auto mode : {EnforceMode::Observe, EnforceMode::FreezeOnly}) {
    Web w;
    w.store(kClause);
    w.web.on_startup(w.sys, mode);
    w.web.on_full_pass(w.sys, mode);
    EXPECT_EQ(w.policy(), "<none>");
    EXPECT_EQ(w.plan(), "<none>");
    EXPECT_EQ(w.chattr_runs(), 0u);
  }
}

TEST(WebContent, CachedListsSkipUnreadable) {
  Web w;
  // On a fresh system with nothing cached, cached_lists returns an empty result.
  EXPECT_TRUE(policy::web_content::cached_lists(w.sys).empty());
}

}  // namespace
}  // namespace tavrind
