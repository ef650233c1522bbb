// The host thread's cost of one army delivery (10 units, 3 equips each) through the loaded
// plug-in: callback entry, host record copy, event subject, helper core (cache and message) and
// overlay bridge, up to the text handed to the test overlay library, whose post is a no-op.
// Baselines: building the same Json::Value and writing it with WriteMessage, and with
// Json::FastWriter. Also "ready" answered with a full "init" on the library's message thread.
#include <benchmark/benchmark.h>
#include <json/writer.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_fixtures.h"
#include "bench_rig.h"
#include "core/web_message.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // FastWriter is a baseline
#endif

namespace {

PluginRig* g_rig = nullptr;

// Counts what reaches MVX_PostMessageToView, on whichever thread posts.
struct PostCounter {
  std::atomic<int64_t> posts{0};
  std::atomic<int64_t> inits{0};
  static void Observe(int32_t, const char* text, void* context) {
    auto* self = static_cast<PostCounter*>(context);
    self->posts.fetch_add(1);
    if (text != nullptr && std::strncmp(text, "{\"armyUnits\":", 13) == 0 &&
        std::strstr(text, "\"type\":\"init\"") != nullptr) {
      self->inits.fetch_add(1);
    }
  }
};

void BM_HostArmyDelivery(benchmark::State& state) {
  const HostArmy army(BenchArmy());
  PostCounter counter;
  g_rig->overlay().SetPostObserver(&PostCounter::Observe, &counter);
  for (auto _ : state) g_rig->callbacks().OnArmyUnits(army.data(), army.size());
  g_rig->overlay().SetPostObserver(nullptr, nullptr);
  if (counter.posts.load() != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("not every delivery reached the overlay library");
  }
}
BENCHMARK(BM_HostArmyDelivery);

void BM_BuildWriteMessage(benchmark::State& state) {
  const QelUnitList units = BenchArmy();
  for (auto _ : state) {
    const Json::Value value = BenchArmyValue(units);
    benchmark::DoNotOptimize(WriteMessage(value));
  }
}
BENCHMARK(BM_BuildWriteMessage);

void BM_BuildFastWriter(benchmark::State& state) {
  const QelUnitList units = BenchArmy();
  Json::FastWriter writer;
  for (auto _ : state) {
    const Json::Value value = BenchArmyValue(units);
    benchmark::DoNotOptimize(writer.write(value));
  }
}
BENCHMARK(BM_BuildFastWriter);

// The plug-in's own builder on the same units: what the path adds beyond its message.
void BM_BuildArmyUnits(benchmark::State& state) {
  const QelUnitList units = BenchArmy();
  for (auto _ : state) benchmark::DoNotOptimize(BuildArmyUnits(units));
}
BENCHMARK(BM_BuildArmyUnits);

// Page messages go through the library's message thread; one batch per iteration spreads the
// start of that thread over the batch.
constexpr int kPageBatch = 64;

void PostBatch(benchmark::State& state, const char* text, PostCounter& counter) {
  const std::vector<std::string> batch(kPageBatch, text);
  g_rig->overlay().SetPostObserver(&PostCounter::Observe, &counter);
  for (auto _ : state) {
    if (!g_rig->overlay().PostPageMessages(batch)) {
      state.SkipWithError("no page message handler");
      break;
    }
  }
  g_rig->overlay().SetPostObserver(nullptr, nullptr);
  state.SetItemsProcessed(state.iterations() * kPageBatch);
  state.counters["per_message_us"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kPageBatch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadyToInit(benchmark::State& state) {
  PostCounter counter;
  PostBatch(state, "{\"type\":\"ready\"}", counter);
  if (counter.inits.load() != static_cast<int64_t>(state.iterations()) * kPageBatch) {
    state.SkipWithError("not every ready was answered with init");
  }
}
BENCHMARK(BM_ReadyToInit);

// The same trip for a request the helper core ignores: the library thread and the bridge.
void BM_IgnoredPageMessage(benchmark::State& state) {
  PostCounter counter;
  PostBatch(state, "{\"type\":\"none\"}", counter);
}
BENCHMARK(BM_IgnoredPageMessage);

void BM_BuildInitBatch(benchmark::State& state) {
  QelStage stage;
  stage.roundNumber = 3;
  stage.roundIndex = 2;
  stage.stageNumber = 5;
  stage.state = 1;
  stage.valid = true;
  const QelTraitList traits = BenchTraits();
  const QelBenchList bench = BenchBench();
  const QelUnitList units = BenchArmy();
  for (auto _ : state) {
    for (int i = 0; i < kPageBatch; ++i) {
      benchmark::DoNotOptimize(BuildInit(stage, traits, bench, units));
    }
  }
  state.SetItemsProcessed(state.iterations() * kPageBatch);
}
BENCHMARK(BM_BuildInitBatch);

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<PluginRig> rig(new PluginRig);
  if (!rig->Load() || !rig->StartWithView()) {
    std::fprintf(stderr, "bench_host_path: %s\n", rig->error().c_str());
    return 1;
  }
  g_rig = rig.get();
  // The state the page's "ready" gets back: stage, 8 traits, 9 bench items, 10 units.
  const HostTraits traits(BenchTraits());
  const HostTexts bench(BenchBench());
  const HostArmy army(BenchArmy());
  rig->callbacks().OnUpdateStage(3, 2, 5, 1, 0);
  rig->callbacks().OnActiveTraits(traits.data(), traits.size());
  rig->callbacks().OnBenchItems(bench.data(), bench.size());
  rig->callbacks().OnArmyUnits(army.data(), army.size());
  rig->overlay().PostPageMessage("{\"type\":\"ready\"}");

  const std::vector<Figure> figures = {
      Ratio("army delivery / (plain build + WriteMessage)", "BM_HostArmyDelivery",
            "BM_BuildWriteMessage", Figure::kAtMost, 1.3),
      Ratio("army delivery / (plain build + FastWriter)", "BM_HostArmyDelivery",
            "BM_BuildFastWriter", Figure::kAtMost, 0.8),
      Ratio("army delivery / BuildArmyUnits (what the path adds)", "BM_HostArmyDelivery",
            "BM_BuildArmyUnits"),
      Ratio("ready -> init x 64 / BuildInit x 64", "BM_ReadyToInit", "BM_BuildInitBatch"),
      Ratio("ready -> init x 64 / ignored request x 64", "BM_ReadyToInit",
            "BM_IgnoredPageMessage"),
  };
  const int status = RunBenchmarksWithFigures(argc, argv, figures);
  g_rig = nullptr;
  rig->Unload();
  return status;
}
