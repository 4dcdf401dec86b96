// The program-approval and flatpak enactors over the real store, trust
// database and flatpak adapter, with fake fapolicyd-cli and flatpak first on
// PATH.

#include <gtest/gtest.h>

#include "effects_test_support.hpp"
#include "tavrin/proto/params.hpp"
#include "tavrind/policy/enactors.hpp"

namespace tavrind::policy::enactors {
namespace {

using tavrin::spine::EnactContext;
using tavrin::spine::EnactError;
using tavrin::sys::effects::RealApprovedExecStore;
using tavrin::sys::effects_testing::FakeBin;
using tavrin::sys::effects_testing::TempDir;
using tavrin::sys::testing::spit;
namespace fx = tavrin::sys::effects;
namespace fs = std::filesystem;
namespace proto = tavrin::proto;

// Builds an allowed grant whose op and params need not agree, so tests can hand an enactor a
// params variant that does not match its op and check the refusal.
tavrin::verify::VerifiedGrant allow(proto::GrantParams::Variant params, proto::OpType op) {
  tavrin::verify::VerifiedGrant g;
  g.outcome = tavrin::verify::GrantOutcome::allow(proto::GrantParams{std::move(params)});
  g.op = op;
  return g;
}

// Forwards to the real store, counting admissions.
class CountingStore final : public fx::ApprovedExecStore {
 public:
  // Holds references only: the fixture declares store_ and admits_ before enactor_, so both are
  // built before this wrapper and destroyed after it.
  CountingStore(const fx::ApprovedExecStore& real, int& admits) : real_(real), admits_(admits) {}
  tavrin::sys::SysResult<fx::Inspection> inspect(const fs::path& f) const override { return real_.inspect(f); }
  tavrin::sys::SysResult<bool> contains(std::string_view h) const override { return real_.contains(h); }
  // Counts before forwarding, so an admit that fails is counted as well.
  tavrin::sys::SysResult<void> admit(const fs::path& s, std::string_view h, const fx::AdmitMeta& m) const override {
    ++admits_;
    return real_.admit(s, h, m);
  }
  tavrin::sys::SysResult<void> launcher(std::string_view h, std::string_view n) const override {
    return real_.launcher(h, n);
  }

 private:
  const fx::ApprovedExecStore& real_;
  int& admits_;
};

class ExecAllowTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: tmp_, then the fake bin directory, the runner that
  // uses it, the store and the counter, and only then enactor_, which takes references to store_
  // and admits_.
  ExecAllowTest()
      : bin_(tmp_ / "bin"),
        runner_(bin_.runner()),
        store_(tmp_ / "state", /*immutable=*/false, runner_),
        enactor_(std::make_unique<CountingStore>(store_, admits_),
                 std::make_unique<fx::RealTrustDb>(runner_, tmp_ / "state")) {
    // The fake fapolicyd-cli records each argv; trust_calls() reads those records back.
    bin_.add("fapolicyd-cli");
    spit(source_, "#!/bin/sh\necho game\n");
  }

  // Hashes the source as it is now, so rewriting the file after this call makes the grant's hash
  // stale.
  tavrin::verify::VerifiedGrant grant(std::string name = "Game") {
    auto hash = store_.inspect(source_);
    EXPECT_TRUE(hash);
    proto::ExecAllowParams p{std::move(name), *tavrin::primitives::Sha256Hex::from_hex(hash->hash), hash->size,
                             source_.string()};
    return allow(p, proto::OpType::ExecAllow);
  }
  // Binds the grant to source_; a default EnactContext has no source path, which the enactor
  // refuses outright.
  EnactContext bound() const { return EnactContext{.now = 1, .eod = {}, .source_path = source_.string(), .hold = {}}; }
  // Counts the recorded invocations whose argv[0] is fapolicyd-cli; the comparison adds 1 or 0 per
  // invocation.
  int trust_calls() const {
    int n = 0;
    for (const auto& argv : bin_.argvs()) n += argv.at(0) == "fapolicyd-cli";
    return n;
  }

  TempDir tmp_;
  FakeBin bin_;
  tavrin::sys::process::RealProcessRunner runner_;
  RealApprovedExecStore store_;
  int admits_ = 0;
  ExecAllowEnactor enactor_;
  fs::path source_ = tmp_ / "home/child/game.sh";
};

// The first enact copies the file once, writes the launcher and makes two trust calls; the second
// makes two more trust calls but copies nothing.
TEST_F(ExecAllowTest, ApprovesOnceThenReassertsWithoutCopyingAgain) {
  const auto g = grant();
  EXPECT_EQ(enactor_.enact(g, bound()), "approved");
  EXPECT_EQ(admits_, 1);
  EXPECT_TRUE(fs::exists(RealApprovedExecStore::launcher_path(store_.root(), g.outcome.params->get<proto::ExecAllowParams>()->sha256.to_hex())));
  EXPECT_EQ(trust_calls(), 2);  // add, then update
  EXPECT_EQ(enactor_.enact(g, bound()), "re-asserted");
  EXPECT_EQ(admits_, 1);
  EXPECT_EQ(trust_calls(), 4);
}

// Both failures are terminal and reached before any trust call, so the trust database is never
// touched.
TEST_F(ExecAllowTest, ChangedOrMissingSourceIsTerminalAndTrustsNothing) {
  const auto g = grant();
  spit(source_, "#!/bin/sh\necho something else\n");
  EXPECT_EQ(enactor_.enact(g, bound()), std::unexpected(EnactError::terminal("hash mismatch")));
  fs::remove(source_);
  EXPECT_EQ(enactor_.enact(g, bound()), std::unexpected(EnactError::terminal("source missing")));
  EXPECT_EQ(trust_calls(), 0);
}

// Each refusal is terminal, and fapolicyd-cli never runs for any of them.
TEST_F(ExecAllowTest, RefusesWithoutBoundPathOtherParamsOrAValidName) {
  EXPECT_EQ(enactor_.enact(grant(), EnactContext{}),
            std::unexpected(EnactError::terminal("no source path bound to reqId")));
  EXPECT_EQ(enactor_.enact(allow(proto::InstallFlatpakParams{"org.example.Game"}, proto::OpType::ExecAllow), bound()),
            std::unexpected(EnactError::terminal("not an exec.allow allow")));
  // A 129-character name is past what the enactor accepts as a display name.
  EXPECT_EQ(enactor_.enact(grant(std::string(129, 'a')), bound()),
            std::unexpected(EnactError::terminal("invalid display name")));
  EXPECT_EQ(admits_, 1);
  EXPECT_EQ(trust_calls(), 0);
}

// A nonzero exit from fapolicyd-cli makes the error transient, with the message starting "trust
// failed: io error: ". The copy admitted on the failed try is kept, so the retry only re-asserts
// and admits_ stays at 1.
TEST_F(ExecAllowTest, TrustFailureIsTransientAndTheRetryReasserts) {
  const auto g = grant();
  bin_.set_code("fapolicyd-cli", 1);
  bin_.set_err("fapolicyd-cli", "daemon not running\n");
  auto first = enactor_.enact(g, bound());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), EnactError::Kind::Transient);
  EXPECT_TRUE(first.error().message().starts_with("trust failed: io error: ")) << first.error().message();
  bin_.set_code("fapolicyd-cli", 0);
  EXPECT_EQ(enactor_.enact(g, bound()), "re-asserted");
  EXPECT_EQ(admits_, 1);
}

class FlatpakTest : public ::testing::Test {
 protected:
  FlatpakTest() : bin_(tmp_ / "bin"), runner_(bin_.runner()), enactor_(std::make_unique<fx::RealFlatpakOps>(runner_)) {
    bin_.add("flatpak");
  }
  // Passes an empty context: the flatpak enactor is driven by the ref alone.
  tavrin::spine::EnactResult enact(std::string ref) {
    return enactor_.enact(allow(proto::InstallFlatpakParams{std::move(ref)}, proto::OpType::InstallFlatpak), {});
  }
  TempDir tmp_;
  FakeBin bin_;
  tavrin::sys::process::RealProcessRunner runner_;
  InstallFlatpakEnactor enactor_;
};

// The list call comes before the install, and "--" ends option parsing so the ref can never be
// read as a flag.
TEST_F(FlatpakTest, InstallsWithTheExactCommandLine) {
  bin_.set_out("flatpak", "org.other.App\n");
  EXPECT_EQ(enact("org.example.Game"), "installed org.example.Game");
  const std::vector<std::vector<std::string>> want{
      {"flatpak", "list", "--system", "--app", "--columns=application"},
      {"flatpak", "install", "--system", "--noninteractive", "--assumeyes", "--", "flathub", "org.example.Game"}};
  EXPECT_EQ(bin_.argvs(), want);
}

// The listed app id matches the ref's first part, so "org.example.Game/x86_64/stable" counts as
// installed too. Each enact makes only the list call, which gives two argvs for the two enacts.
TEST_F(FlatpakTest, AnInstalledAppIsNotInstalledAgainEvenWhenTheRefNamesABranch) {
  bin_.set_out("flatpak", "org.example.Game\n");
  EXPECT_EQ(enact("org.example.Game"), "already installed");
  EXPECT_EQ(enact("org.example.Game/x86_64/stable"), "already installed");
  EXPECT_EQ(bin_.argvs().size(), 2u);
}

// The bad refs cover a doubled dot, a doubled slash, a leading slash, a leading dash and the empty
// ref. Together with a mismatched params variant, none of them runs flatpak at all.
TEST_F(FlatpakTest, BadRefsRunNothing) {
  for (const char* ref : {"org.example..Game", "org//Game", "/org.example.Game", "-org.x", ""})
    EXPECT_EQ(enact(ref), std::unexpected(EnactError::terminal("invalid flatpak ref"))) << ref;
  EXPECT_EQ(enactor_.enact(allow(proto::AppOpenGrantParams{"x", 5}, proto::OpType::InstallFlatpak), {}),
            std::unexpected(EnactError::terminal("not an install.flatpak allow")));
  EXPECT_TRUE(bin_.argvs().empty());
}

// The fake's exit code and stderr apply to every flatpak call. The transient error carries stderr
// without its trailing newline.
TEST_F(FlatpakTest, FailuresAreTransient) {
  bin_.set_out("flatpak", "");
  bin_.set_code("flatpak", 1);
  bin_.set_err("flatpak", "error: no remote\n");
  auto r = enact("org.example.Game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EnactError::transient("io error: flatpak install failed: error: no remote"));
}

}  // namespace
}  // namespace tavrind::policy::enactors
