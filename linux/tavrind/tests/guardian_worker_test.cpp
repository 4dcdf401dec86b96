// The guardian worker: one job at a time, never queued, never fatal; the
// poll's release reaches the loop only when the job may act on it.
#include "tavrind/runtime/guardian_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "tavrin/primitives/threads.hpp"

#include "broker_harness.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/proto/release.hpp"

namespace {

using namespace tavrind::runtime;
using namespace std::chrono_literals;
namespace testing_ns = tavrin::spine::testing;

// The gate holds the first job running, so busy() can be checked mid-job. The refused second job
// would add 100, so ran ending at 1 rather than 101 shows it was dropped, not queued and run
// later.
TEST(GuardianWorker, BusyWorkerRefusesAndQueuesNothing) {
  GuardianWorker w;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  // Atomic because the jobs update it on the worker's thread while this thread reads it.
  std::atomic<int> ran{0};
  ASSERT_TRUE(w.try_start([&] {
    opened.wait();
    ++ran;
  }));
  EXPECT_TRUE(w.busy());
  EXPECT_FALSE(w.try_start([&] { ran += 100; }));
  gate.set_value();
  w.wait_idle();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(w.busy());
  // Once wait_idle has returned and busy() is false, the same worker takes a fresh job.
  ASSERT_TRUE(w.try_start([&] { ++ran; }));
  w.wait_idle();
  EXPECT_EQ(ran, 2);
}

// The thrown exception does not escape the worker: stderr gets exactly one line carrying its
// what() text, and the next job still runs.
TEST(GuardianWorker, AFailingJobPrintsOneLineAndTheWorkerCarriesOn) {
  GuardianWorker w;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(w.try_start([] { throw std::runtime_error("relay garbage"); }));
  w.wait_idle();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tavrind: guardian worker job failed (relay garbage)\n");
  bool ran = false;
  ASSERT_TRUE(w.try_start([&] { ran = true; }));
  w.wait_idle();
  EXPECT_TRUE(ran);
}

// A worker whose thread cannot be started takes no job, and the loop's
// next try starts it once threads start again.
TEST(GuardianWorker, AWorkerWithoutItsThreadTakesNoJobUntilItCanStart) {
  // Held in an optional so the worker can be built inside the RefuseStarts scope and still be used
  // after that scope ends.
  std::optional<GuardianWorker> w;
  {
    // While refuse lives, the worker is built and its try_start fails without marking it busy.
    // Once the scope closes, the same object accepts a job.
    const tavrin::primitives::threads::RefuseStarts refuse;
    w.emplace();
    EXPECT_FALSE(w->try_start([] {}));
    EXPECT_FALSE(w->busy());
  }
  bool ran = false;
  ASSERT_TRUE(w->try_start([&] { ran = true; }));
  w->wait_idle();
  EXPECT_TRUE(ran);
}

// Records status publications.
class StatusRecorder final : public GuardianFacade {
 public:
  // Every facade call but publish_status is answered with Sent or an empty result, so only the
  // status publications are recorded.
  tavrin::spine::RequestSent publish_request(std::string_view, std::uint64_t) override {
    return tavrin::spine::RequestSent::Sent;
  }
  tavrin::transport::InnerEvents poll_grants(std::uint64_t, std::uint64_t) override { return {}; }
  tavrin::transport::InnerEvents poll_clauses(std::uint64_t, std::uint64_t) override { return {}; }
  tavrin::transport::InnerEvents poll_usage_syncs(std::uint64_t, std::uint64_t) override { return {}; }
  tavrin::transport::InnerEvents poll_releases(std::uint64_t, std::uint64_t) override { return {}; }
  std::vector<tavrin::transport::FetchedCuratorList> poll_curator_lists(const std::vector<tavrin::primitives::PubKey>&,
                                                                       std::uint64_t) override {
    return {};
  }
  void emit_audit(const tavrin::primitives::Tags&, std::uint64_t) override {}
  tavrin::primitives::PubKey guardian_pubkey() const override { return {}; }
  tavrin::primitives::PubKey machine_pubkey() const override { return {}; }
  // Keeps each publication's JSON and timestamp in call order.
  void publish_status(std::string_view json, std::uint64_t at) override { sent.emplace_back(std::string(json), at); }
  std::vector<std::pair<std::string, std::uint64_t>> sent;
};

// Tries all four pairings of act_on_release and a delivered release. A release sets the flag only
// when act is true, but it stops both statuses either way. For example, act=false with a release
// gives a false flag and 0 sent.
TEST(GuardianJob, ReleaseIsActedOnOnlyFromAnUnpausedPassAndStopsTheStatuses) {
  // Paired at T-100; the release, when delivered, is issued at T-50, after the pairing.
  constexpr std::uint64_t T = 1797328800;
  for (bool act : {true, false}) {
    for (bool with_release : {true, false}) {
      testing_ns::Harness h(T);
      h.build();
      testing_ns::spit(h.dir.path() / "pairing.json", "{\"paired_at\":" + std::to_string(T - 100) + "}");
      if (with_release) {
        tavrin::proto::ReleasePayload rel;
        rel.machine = h.machine;
        rel.issued_at = T - 50;
        h.guardian.deliver(h.facade->relay(), h.machine,
                           h.guardian.sign(tavrin::primitives::kinds::kRelease, T, rel.to_json()), T);
      }
      StatusRecorder status;
      GuardianJob job;
      // The no-op deleter lets the job share the harness-owned broker without deleting it when the
      // job's pointer goes.
      job.broker = std::shared_ptr<tavrin::spine::Broker>(h.broker.get(), [](tavrin::spine::Broker*) {});
      job.status = &status;
      job.statuses = {{1001, "{\"a\":1}", T}, {1002, "{\"b\":2}", T}};
      job.act_on_release = act;
      std::atomic<bool> release{false};
      run_guardian_job(job, release);
      EXPECT_EQ(release.load(), act && with_release) << act << with_release;
      EXPECT_EQ(status.sent.size(), with_release ? 0u : 2u) << act << with_release;
    }
  }
}

}  // namespace
