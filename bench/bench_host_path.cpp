// The host thread's cost of one army delivery (10 units, 3 equips each) through the loaded
// plug-in: callback entry, host record copy, event subject, helper core (cache and message) and
// overlay bridge, up to the text handed to the test overlay library, whose post is a no-op.
// Baselines: building the same Json::Value and writing it with WriteMessage, and with
// Json::FastWriter, and the plug-in's own BuildArmyUnits. Also "ready" answered with a full
// "init" on the library's message thread.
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

double HostArmyDeliveryBody(Batch& batch) {
  static const HostArmy army(BenchArmy());
  PostCounter counter;
  g_rig->overlay().SetPostObserver(&PostCounter::Observe, &counter);
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    g_rig->callbacks().OnArmyUnits(army.data(), army.size());
  }
  g_rig->overlay().SetPostObserver(nullptr, nullptr);
  if (counter.posts.load() != static_cast<int64_t>(batch.iterations)) {
    batch.error = "not every delivery reached the overlay library";
  }
  return 0;
}

double BuildWriteMessageBody(Batch& batch) {
  static const QelUnitList units = BenchArmy();
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    const Json::Value value = BenchArmyValue(units);
    benchmark::DoNotOptimize(WriteMessage(value));
  }
  return 0;
}

double BuildFastWriterBody(Batch& batch) {
  static const QelUnitList units = BenchArmy();
  Json::FastWriter writer;
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    const Json::Value value = BenchArmyValue(units);
    benchmark::DoNotOptimize(writer.write(value));
  }
  return 0;
}

// The plug-in's own builder on the same units: what the path adds beyond its message.
double BuildArmyUnitsBody(Batch& batch) {
  static const QelUnitList units = BenchArmy();
  for (uint64_t i = 0; i < batch.iterations; ++i) benchmark::DoNotOptimize(BuildArmyUnits(units));
  return 0;
}

// Page messages go through the library's message thread; one batch of them per iteration
// spreads the start of that thread over the batch.
constexpr int kPageBatch = 64;

void PostPageBatches(Batch& batch, const char* text, PostCounter& counter) {
  const std::vector<std::string> messages(kPageBatch, text);
  g_rig->overlay().SetPostObserver(&PostCounter::Observe, &counter);
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    if (!g_rig->overlay().PostPageMessages(messages)) {
      batch.error = "no page message handler";
      break;
    }
  }
  g_rig->overlay().SetPostObserver(nullptr, nullptr);
}

double ReadyToInitBody(Batch& batch) {
  PostCounter counter;
  PostPageBatches(batch, "{\"type\":\"ready\"}", counter);
  if (batch.error.empty() &&
      counter.inits.load() != static_cast<int64_t>(batch.iterations) * kPageBatch) {
    batch.error = "not every ready was answered with init";
  }
  return 0;
}

// The same trip for a request the helper core ignores: the library thread and the bridge.
double IgnoredPageMessageBody(Batch& batch) {
  PostCounter counter;
  PostPageBatches(batch, "{\"type\":\"none\"}", counter);
  return 0;
}

double BuildInitBatchBody(Batch& batch) {
  QelStage stage;
  stage.roundNumber = 3;
  stage.roundIndex = 2;
  stage.stageNumber = 5;
  stage.state = 1;
  stage.valid = true;
  static const QelTraitList traits = BenchTraits();
  static const QelBenchList bench = BenchBench();
  static const QelUnitList units = BenchArmy();
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    for (int k = 0; k < kPageBatch; ++k) {
      benchmark::DoNotOptimize(BuildInit(stage, traits, bench, units));
    }
  }
  return 0;
}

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

  AddBody("BM_HostArmyDelivery", Timing::kWhole, HostArmyDeliveryBody);
  AddBody("BM_BuildWriteMessage", Timing::kWhole, BuildWriteMessageBody);
  AddBody("BM_BuildFastWriter", Timing::kWhole, BuildFastWriterBody);
  AddBody("BM_BuildArmyUnits", Timing::kWhole, BuildArmyUnitsBody);
  // A batch of page messages starts a thread of the library's: batches of some twenty of them.
  AddBody("BM_ReadyToInit", Timing::kWhole, ReadyToInitBody, 50);
  AddBody("BM_IgnoredPageMessage", Timing::kWhole, IgnoredPageMessageBody, 50);
  AddBody("BM_BuildInitBatch", Timing::kWhole, BuildInitBatchBody, 50);

  const CallSite delivery = {"libQelHelper", "QelOnArmyUnits"};
  const std::vector<Figure> figures = {
      Ratio("army delivery / (plain build + WriteMessage)", "BM_HostArmyDelivery",
            "BM_BuildWriteMessage", Figure::kAtMost, 1.3),
      Ratio("army delivery / (plain build + FastWriter)", "BM_HostArmyDelivery",
            "BM_BuildFastWriter", Figure::kAtMost, 0.7),
      Ratio("army delivery / BuildArmyUnits (what the path adds)", "BM_HostArmyDelivery",
            "BM_BuildArmyUnits", Figure::kAtMost, 1.2),
      Instructions("instructions: army delivery / BuildArmyUnits", "BM_HostArmyDelivery", delivery,
                   "BM_BuildArmyUnits", {"", "BuildArmyUnits"}, Figure::kAtMost, 1.15),
      Instructions("instructions: the delivery's BuildArmyUnits / delivery", "BM_HostArmyDelivery",
                   {"libQelHelper", "BuildArmyUnits"}, "", delivery),
      Ratio("ready -> init x 64 / BuildInit x 64", "BM_ReadyToInit", "BM_BuildInitBatch"),
      Ratio("ready -> init x 64 / ignored request x 64", "BM_ReadyToInit", "BM_IgnoredPageMessage"),
  };
  int status = RunBenchmarkProgram(argc, argv, figures);
  // A recorded post would have added its copy to every delivery measured without an observer.
  if (!rig->PostsUnrecorded()) {
    std::fprintf(stderr, "bench_host_path: %s\n", rig->error().c_str());
    status = 1;
  }
  g_rig = nullptr;
  rig->Unload();
  return status;
}
