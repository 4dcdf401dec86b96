// Web-content evaluation and renderings over many stored curator lists, as
// the daemon runs them on every pass in "Enforce" mode.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tavrin/content/evaluate.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/webpolicy/dns.hpp"
#include "tavrin/webpolicy/firefox.hpp"

namespace {

using namespace tavrin::content;

// Builds `lists` curator lists of `entries` domains each, rating every third domain (e = 0, 3, 6,
// ...) as block and the rest kid-safe; 1000 entries give 334 blocks.
std::vector<CuratorList> make_lists(int lists, int entries) {
  std::vector<CuratorList> out;
  for (int l = 0; l < lists; ++l) {
    // Each name is 63 'a's plus l % 10, so the 20 lists share ten names, and list 12 is named like
    // list 2.
    CuratorList c{std::string(63, 'a') + std::to_string(l % 10), {}};
    for (int e = 0; e < entries; ++e)
      c.entries.push_back({"site" + std::to_string(e) + ".example", e % 3 ? Rating::kid_safe() : Rating::block()});
    out.push_back(std::move(c));
  }
  return out;
}

std::string clause_text(const char* posture) {
  std::string curators;
  // These ten quoted names match those from make_lists, joined with a comma before every name
  // after the first.
  for (int i = 0; i < 10; ++i) curators += (i ? ",\"" : "\"") + std::string(63, 'a') + std::to_string(i) + "\"";
  return std::string(R"({"v":1,"posture":")") + posture + R"(","ageTier":"young","issuedAt":1,"curators":[)" +
         curators + R"(],"parentAllow":["a.com","b.com"],"parentDeny":["site1.example"]})";
}

void BM_EvaluateAllowlist(benchmark::State& state) {
  const auto lists = make_lists(20, static_cast<int>(state.range(0)));
  const auto text = clause_text("allowlist");
  // The clause text is passed as JSON on every iteration, so its reading is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(evaluate::evaluate_content_json(text, lists));
}
BENCHMARK(BM_EvaluateAllowlist)->Arg(100)->Arg(1000);

void BM_EvaluateAndRender(benchmark::State& state) {
  const auto lists = make_lists(20, static_cast<int>(state.range(0)));
  const auto text = clause_text("blocklist");
  for (auto _ : state) {
    // The one evaluated policy feeds both renderings, and both results are kept from being
    // optimised away.
    const auto p = evaluate::evaluate_content_json(text, lists);
    benchmark::DoNotOptimize(tavrin::primitives::json::dump(tavrin::webpolicy::firefox::render_firefox_policies(p)));
    benchmark::DoNotOptimize(tavrin::webpolicy::dns::render_dns_filter(p).to_text());
  }
}
BENCHMARK(BM_EvaluateAndRender)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
