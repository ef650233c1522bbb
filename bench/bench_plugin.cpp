// The loaded plug-in's slow paths, as distributions with fixed bounds:
// - a login ticket round trip from the page's request to the page's answer, against a real
//   server endpoint in this process that answers at once: the plug-in handles the answer on its
//   channel thread, which drains its queue every 50 ms;
// - unloading a running plug-in (bridge with its view, channel, reporter): until the module is
//   gone and every thread it started has ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"
#include "bench_figures.h"
#include "bench_rig.h"
#include "ipc/qel_quiren_ipc.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The companion's side: a server endpoint answering every login-ticket request with a ticket.
// Its events come through this program's own task queue, drained here every 100 us: it answers
// about at once, and the round trip is the plug-in's.
class TicketServer {
 public:
  TicketServer() {
    answer_.assign(2056, '\0');
    const uint32_t type = 2;
    std::memcpy(&answer_[0], &type, 4);  // result 0 follows, then the ticket field
    std::memcpy(&answer_[8], "bench-ticket", 12);
    endpoint_ = base::BaseNamedPipeImpl::Create(QelQuirenIpc::kEndpointName, true, true);
    std::string answer = answer_;
    endpoint_->SubscribeMessage(
        [answer](const base::BaseNamedPipePtr& endpoint, const std::string& message) {
          uint32_t messageType = 0;
          if (message.size() >= 4) std::memcpy(&messageType, message.data(), 4);
          if (messageType == 1) endpoint->Send(answer, false);
        });
    drainer_ = std::thread([this] {
      while (!stop_.load()) {
        base::TaskQueue().RunPending();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    endpoint_->Start(0xFFFFFFFFu, false);
  }
  ~TicketServer() {
    endpoint_->Stop();
    stop_.store(true);
    drainer_.join();
    base::TaskQueue().RunPending();
    endpoint_.reset();
  }
  bool connected() const { return endpoint_->IsConnected(); }

 private:
  std::string answer_;
  base::BaseNamedPipePtr endpoint_;
  std::atomic<bool> stop_{false};
  std::thread drainer_;
};

// Waits for page messages of one type at MVX_PostMessageToView.
class AnswerWatch {
 public:
  static void Observe(int32_t, const char* text, void* context) {
    auto* self = static_cast<AnswerWatch*>(context);
    if (text == nullptr || std::strstr(text, "\"type\":\"loginTicketResult\"") == nullptr) return;
    std::lock_guard<std::mutex> guard(self->lock_);
    ++self->answers_;
    self->lastOk_ = std::strstr(text, "\"success\":true") != nullptr;
    self->changed_.notify_all();
  }
  // Waits until `count` answers have come; false after 5 s.
  bool WaitFor(int count, bool* ok) {
    std::unique_lock<std::mutex> guard(lock_);
    const bool got =
        changed_.wait_for(guard, std::chrono::seconds(5), [&] { return answers_ >= count; });
    *ok = lastOk_;
    return got;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int answers_ = 0;
  bool lastOk_ = false;
};

std::vector<double> LoginTicketRoundTrips(size_t count, std::string& error) {
  std::vector<double> samples;
  PluginRig rig;
  TicketServer server;
  if (!rig.Load() || !rig.StartWithView()) {
    error = rig.error();
    return samples;
  }
  AnswerWatch watch;
  rig.overlay().SetPostObserver(&AnswerWatch::Observe, &watch);
  // The channel connects within its retry period; the first answer proves the link.
  bool ok = false;
  int answers = 0;
  WaitUntil(
      [&] {
        rig.overlay().PostPageMessage("{\"type\":\"getLoginTicket\"}");
        watch.WaitFor(++answers, &ok);
        return ok;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (!ok) {
    rig.overlay().SetPostObserver(nullptr, nullptr);
    error = "the plug-in's channel never got a ticket";
    return samples;
  }
  // A page asks whenever its user clicks: requests start at a random point of the channel's
  // 50 ms turn, not right after the turn that delivered the last answer.
  std::mt19937 random(20260819);
  std::uniform_int_distribution<int> phaseMs(0, 49);
  while (samples.size() < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phaseMs(random)));
    const auto start = Clock::now();
    rig.overlay().PostPageMessage("{\"type\":\"getLoginTicket\"}");
    const bool got = watch.WaitFor(++answers, &ok);
    const double ms = MillisecondsSince(start);
    if (!got || !ok) {
      error = "a ticket request got no good answer";
      break;
    }
    samples.push_back(ms);
  }
  rig.overlay().SetPostObserver(nullptr, nullptr);
  if (error.empty() && !rig.PostsUnrecorded()) error = rig.error();
  return samples;
}

// Unload timed from the call until the last of the plug-in's threads has left.
std::vector<double> UnloadCycles(size_t count, bool running, std::string& error) {
  std::vector<double> samples;
  PluginRig rig;
  const size_t before = ThreadCount();
  while (samples.size() < count) {
    if (!rig.Load(running) || (running && !rig.StartWithView())) {
      error = rig.error();
      break;
    }
    const auto start = Clock::now();
    rig.Unload();
    const size_t after = SettleThreadCount(before, 5000);
    const double ms = MillisecondsSince(start);
    if (after != before) {
      error = "threads of the plug-in outlived its unload";
      break;
    }
    samples.push_back(ms);
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  AddSamples("BM_LoginTicketRoundTrip", 200, LoginTicketRoundTrips);
  AddSamples("BM_UnloadRunning", 40,
             [](size_t count, std::string& error) { return UnloadCycles(count, true, error); });
  // For comparison: the same module loaded and unloaded without IA: no root, no thread, only
  // the loader's own work and the module's static destruction.
  AddSamples("BM_UnloadWithoutIA", 40,
             [](size_t count, std::string& error) { return UnloadCycles(count, false, error); });
  return RunBenchmarkProgram(
      argc, argv,
      {Quantile("login ticket round trip p50 / 50 ms poll", "BM_LoginTicketRoundTrip", 0.50, 50),
       Quantile("login ticket round trip p99 / 50 ms poll", "BM_LoginTicketRoundTrip", 0.99, 50,
                Figure::kAtMost, 1.1),
       Quantile("unload of a running plug-in p99 / 500 ms", "BM_UnloadRunning", 0.99, 500,
                Figure::kAtMost, 1.0),
       QuantileRatio("unload running / unload without IA (median)", "BM_UnloadRunning",
                     "BM_UnloadWithoutIA", 0.50)});
}
