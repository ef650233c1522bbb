// Quality reports while the client channel is connected:
// - the cost of Report on the thread that reports: the record is built and goes through the
//   channel's sender into the endpoint's queue, whose writer thread is woken; against one wake
//   of a pollable event plus a copy of the 596-byte record;
// - throughput through the connected endpoint to a reader on the other end, against the same
//   reader fed by plain length-prefixed writes (one write per record) on the same kind of socket.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base_named_pipe_impl.h"
#include "bench_figures.h"
#include "bench_rig.h"
#include "ipc/qel_quiren_ipc.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "qos/qel_qos_reporter.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kBurst = 256;  // records per throughput iteration, and between drains
constexpr uint32_t kFrame = 4 + sizeof(tagZRQelReqQosReport);

// The far end: accepts one link after another on `name` and counts the bytes it reads.
class CountingReader {
 public:
  explicit CountingReader(const std::u16string& name)
      : stop_(platform::Event::Create(true, false)),
        pipe_(platform::Pipe::CreateServer(base::BaseNamedPipeImpl::FullPipeName(name))) {
    if (pipe_) thread_ = std::thread([this] { Run(); });
  }
  ~CountingReader() {
    stop_->Set();
    if (thread_.joinable()) thread_.join();
    if (pipe_) pipe_->Close();
  }
  bool ok() const { return pipe_ != nullptr; }
  // Waits until `bytes` have arrived; false after 10 s. The waiter sleeps: a spinning one would
  // take a core from the threads it waits for.
  bool WaitFor(uint64_t bytes) {
    std::unique_lock<std::mutex> guard(lock_);
    target_.store(bytes);
    return arrived_.wait_for(guard, std::chrono::seconds(10),
                             [&] { return received_.load() >= bytes; });
  }

 private:
  void Run() {
    std::vector<char> buffer(1 << 16);
    while (pipe_->Accept(stop_.get(), platform::kInfinite) == 0) {
      for (;;) {
        const platform::PipeIoResult r =
            pipe_->Read(buffer.data(), static_cast<uint32_t>(buffer.size()),
                        platform::PipeRead::kSome, stop_.get());
        if (received_.fetch_add(r.bytes) + r.bytes >= target_.load()) {
          std::lock_guard<std::mutex> guard(lock_);
          arrived_.notify_all();
        }
        if (r.error != 0) break;
      }
      if (platform::WaitForSingleObject(*stop_, 0) == 0) return;
      pipe_->Disconnect();
    }
  }

  std::unique_ptr<platform::Event> stop_;
  std::unique_ptr<platform::Pipe> pipe_;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> target_{0};
  std::mutex lock_;
  std::condition_variable arrived_;
  std::thread thread_;
};

// A connected client channel with the process's reporter sending through it.
struct ConnectedChannel {
  ScopedRuntimeFolder runtime;
  CountingReader reader{QelQuirenIpc::kEndpointName};
  QelQuirenIpc channel;
  uint64_t sent = 0;  // bytes handed over so far
  std::string error;
  const std::vector<int32_t> ints = {0, 12, 1, 5, 3};
  const std::vector<std::string> texts = {"team-code-A1"};

  bool Connect() {
    if (!reader.ok()) return Fail("cannot create the reader's pipe");
    if (!channel.Start([](bool, const std::string&) {})) return Fail("the channel did not start");
    // The reporter learns of the link on the channel thread; until then reports wait in its
    // queue and go out with the connection's flush.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!channel.IsConnected()) {
      if (std::chrono::steady_clock::now() > deadline) return Fail("the channel never connected");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Report();
    if (!reader.WaitFor(sent)) return Fail("the first report never arrived");
    return true;
  }
  void Report() {
    QelQosReporter::Instance().Report(10043, ints, texts);
    sent += kFrame;
  }
  bool Fail(const char* what) {
    error = what;
    return false;
  }
  ~ConnectedChannel() { channel.Stop(); }
};

ConnectedChannel* g_channel = nullptr;

// Reports are sparse (a team operation, a status every five minutes): each one here meets an
// idle writer thread, which it has to wake. The writer sends it outside the timing.
void BM_ReportConnected(benchmark::State& state) {
  ConnectedChannel& c = *g_channel;
  for (auto _ : state) {
    const auto start = Clock::now();
    c.Report();
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (!c.reader.WaitFor(c.sent)) {
      state.SkipWithError("reports stopped arriving");
      break;
    }
  }
}
BENCHMARK(BM_ReportConnected)->UseManualTime();

// Baseline: the least a hand-over to an idle writer thread needs: copy the record into a slot
// and wake the thread through a pollable event (one eventfd write; the thread polls it). The
// thread takes the wake outside the timing.
void BM_WakeAndCopy(benchmark::State& state) {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("no eventfd");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> woken{0};
  std::thread consumer([&] {
    pollfd p = {fd, POLLIN, 0};
    uint64_t value = 0;
    while (!stop.load()) {
      if (poll(&p, 1, 100) > 0 && read(fd, &value, sizeof value) == sizeof value) {
        woken.fetch_add(value);
      }
    }
  });
  const tagZRQelReqQosReport record =
      QelQosReporter::BuildRecord(10043, false, g_channel->ints, g_channel->texts);
  std::vector<tagZRQelReqQosReport> slots(kBurst);
  size_t slot = 0;
  uint64_t wakes = 0;
  const uint64_t one = 1;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::memcpy(&slots[slot], &record, sizeof record);
    slot = (slot + 1) % slots.size();
    const bool written = write(fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
    benchmark::ClobberMemory();
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (!written) {
      state.SkipWithError("eventfd write failed");
      break;
    }
    ++wakes;
    while (woken.load() < wakes) std::this_thread::yield();
  }
  stop.store(true);
  consumer.join();
  close(fd);
}
BENCHMARK(BM_WakeAndCopy)->UseManualTime();

void BM_ReportThroughput(benchmark::State& state) {
  ConnectedChannel& c = *g_channel;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) c.Report();
    if (!c.reader.WaitFor(c.sent)) {
      state.SkipWithError("reports stopped arriving");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
}
BENCHMARK(BM_ReportThroughput)->UseRealTime();

void BM_RawThroughput(benchmark::State& state) {
  const std::u16string name = u"qel-bench-raw";
  CountingReader reader(name);
  std::unique_ptr<platform::Pipe> client;
  if (!reader.ok() ||
      platform::Pipe::OpenClient(base::BaseNamedPipeImpl::FullPipeName(name), &client) != 0) {
    state.SkipWithError("cannot connect the raw socket");
    return;
  }
  std::vector<char> frame(kFrame);
  const uint32_t length = sizeof(tagZRQelReqQosReport);
  std::memcpy(frame.data(), &length, 4);
  const tagZRQelReqQosReport record =
      QelQosReporter::BuildRecord(10043, false, g_channel->ints, g_channel->texts);
  std::memcpy(frame.data() + 4, &record, sizeof record);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (client->Write(frame.data(), kFrame, nullptr).error != 0) {
        state.SkipWithError("raw write failed");
        break;
      }
    }
    sent += static_cast<uint64_t>(kBurst) * kFrame;
    if (!reader.WaitFor(sent)) {
      state.SkipWithError("raw records stopped arriving");
      break;
    }
  }
  client->Close();
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * kFrame);
}
BENCHMARK(BM_RawThroughput)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<ConnectedChannel> channel(new ConnectedChannel);
  if (!channel->Connect()) {
    std::fprintf(stderr, "bench_reports: %s\n", channel->error.c_str());
    return 1;
  }
  g_channel = channel.get();
  const int status = RunBenchmarksWithFigures(
      argc, argv,
      {Ratio("Report while connected / (wake + 596-byte copy)", "BM_ReportConnected",
             "BM_WakeAndCopy", Figure::kAtMost, 2.0),
       Throughput("report throughput: endpoint / raw length-prefixed writes", "BM_ReportThroughput",
                  "BM_RawThroughput", 0.4)});
  g_channel = nullptr;
  return status;
}
