// Quality reports while the client channel is connected:
// - the cost of Report on the thread that reports: the record is built and goes through the
//   channel's sender into the endpoint's queue, whose writer thread is woken; against waking a
//   thread asleep in the same kind of wait as that writer, plus a copy of the 596-byte record;
// - throughput through the connected endpoint to a reader on the other end, against the same
//   reader fed by plain length-prefixed writes (one write per record) on the same kind of socket.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

double NanosecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::nano>(end - start).count();
}

constexpr int kBurst = 2048;  // records per throughput iteration: 1.2 MB, beyond a socket buffer
constexpr uint32_t kFrame = 4 + sizeof(tagZRQelReqQosReport);
// How long a timed hand-over waits for every other thread to be asleep first.
constexpr uint32_t kSettleMs = 200;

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
  RuntimeFolder runtime;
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
    if (!WaitUntil([this] { return channel.IsConnected(); }, std::chrono::seconds(10),
                   std::chrono::milliseconds(5))) {
      return Fail("the channel never connected");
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

// Reports are sparse (a team operation, a status every five minutes): each one meets an idle
// writer thread, which it has to wake. Each timed report starts once every other thread of the
// process sleeps, the writer among them; the writer sends it outside the timing.
double ReportConnectedBody(Batch& batch) {
  ConnectedChannel& c = *g_channel;
  double ns = 0;
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    WaitForOtherThreadsAsleep(kSettleMs);
    const Clock::time_point start = Clock::now();
    c.Report();
    ns += NanosecondsBetween(start, Clock::now());
    if (!c.reader.WaitFor(c.sent)) {
      batch.error = "reports stopped arriving";
      break;
    }
  }
  return ns;
}

// The least a hand-over to an idle writer needs: the record copied into a slot and one thread
// woken that sleeps as the endpoint's writer does, in WaitForMultipleObjects on a semaphore and
// a stop event. Outside the timing it then does what the writer does, sends the record in a
// frame to a reader on the other end, which wakes the waiting program: the wake-ups around the
// timed part are those of a report, so that the scheduler treats both sides alike. It lives as
// long as the program, like the writer of a connection.
class Sleeper {
 public:
  Sleeper()
      : wake_(platform::Semaphore::Create(0, 10000)),
        stop_(platform::Event::Create(true, false)),
        reader_(u"qel-bench-sleeper"),
        slots_(256) {
    if (!wake_ || !stop_ || !reader_.ok() ||
        platform::Pipe::OpenClient(base::BaseNamedPipeImpl::FullPipeName(u"qel-bench-sleeper"),
                                   &link_) != 0) {
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Sleeper() {
    if (stop_) stop_->Set();
    if (thread_.joinable()) thread_.join();
    if (link_) link_->Close();
  }
  bool ok() const { return thread_.joinable(); }
  // The timed part: copy and wake.
  bool HandOver(const tagZRQelReqQosReport& record) {
    std::memcpy(&slots_[next_ % slots_.size()], &record, sizeof record);
    ++next_;
    return wake_->Release(1);
  }
  // Until the reader has every record handed over; false after 10 s.
  bool WaitTaken() { return reader_.WaitFor(next_ * kFrame); }

 private:
  void Run() {
    platform::WaitObject* objects[2] = {wake_.get(), stop_.get()};
    const uint32_t length = sizeof(tagZRQelReqQosReport);
    const char prefix[4] = {static_cast<char>(length), static_cast<char>(length >> 8), 0, 0};
    for (uint64_t taken = 0;; ++taken) {
      if (platform::WaitForMultipleObjects(objects, 2, platform::kInfinite) != 0) return;
      const tagZRQelReqQosReport& record = slots_[taken % slots_.size()];
      if (link_->WriteFrame(prefix, sizeof prefix, &record, length, stop_.get()).error != 0) return;
    }
  }

  std::unique_ptr<platform::Semaphore> wake_;
  std::unique_ptr<platform::Event> stop_;
  CountingReader reader_;
  std::unique_ptr<platform::Pipe> link_;
  std::vector<tagZRQelReqQosReport> slots_;
  uint64_t next_ = 0;  // main thread only
  std::thread thread_;
};

double WakeAndCopyBody(Batch& batch) {
  static Sleeper sleeper;
  if (!sleeper.ok()) {
    batch.error = "no sleeper thread";
    return 0;
  }
  static const tagZRQelReqQosReport record =
      QelQosReporter::BuildRecord(10043, false, g_channel->ints, g_channel->texts);
  double ns = 0;
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    WaitForOtherThreadsAsleep(kSettleMs);
    const Clock::time_point start = Clock::now();
    const bool woken = sleeper.HandOver(record);
    benchmark::ClobberMemory();
    ns += NanosecondsBetween(start, Clock::now());
    if (!woken || !sleeper.WaitTaken()) {
      batch.error = "the sleeper was not woken";
      break;
    }
  }
  return ns;
}

// What Report builds before it hands over: the baseline of its instruction count.
double BuildRecordBody(Batch& batch) {
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    benchmark::DoNotOptimize(
        QelQosReporter::BuildRecord(10043, false, g_channel->ints, g_channel->texts));
  }
  return 0;
}

// A burst's time depends much on how the threads at both ends happen to meet (the same code
// takes 420 us or 900 us on a loaded machine), so each batch counts its fastest burst: what the
// path can carry.
class FastestBurst {
 public:
  void Start() { start_ = Clock::now(); }
  void Stop() { fastest_ = std::min(fastest_, NanosecondsBetween(start_, Clock::now())); }
  double Counted(uint64_t bursts) const { return fastest_ * static_cast<double>(bursts); }

 private:
  Clock::time_point start_;
  double fastest_ = 1e18;
};

double ReportThroughputBody(Batch& batch) {
  ConnectedChannel& c = *g_channel;
  FastestBurst timing;
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    timing.Start();
    for (int k = 0; k < kBurst; ++k) c.Report();
    if (!c.reader.WaitFor(c.sent)) {
      batch.error = "reports stopped arriving";
      break;
    }
    timing.Stop();
  }
  return timing.Counted(batch.iterations);
}

// The baseline's far end and its client socket, made once.
struct RawLink {
  CountingReader reader{u"qel-bench-raw"};
  std::unique_ptr<platform::Pipe> client;
  uint64_t sent = 0;
  bool ok = false;
  RawLink() {
    ok = reader.ok() && platform::Pipe::OpenClient(
                            base::BaseNamedPipeImpl::FullPipeName(u"qel-bench-raw"), &client) == 0;
  }
  ~RawLink() {
    if (client) client->Close();
  }
};

double RawThroughputBody(Batch& batch) {
  static RawLink link;
  if (!link.ok) {
    batch.error = "cannot connect the raw socket";
    return 0;
  }
  static const std::vector<char> frame = [] {
    std::vector<char> f(kFrame);
    const uint32_t length = sizeof(tagZRQelReqQosReport);
    std::memcpy(f.data(), &length, 4);
    const tagZRQelReqQosReport record =
        QelQosReporter::BuildRecord(10043, false, g_channel->ints, g_channel->texts);
    std::memcpy(f.data() + 4, &record, sizeof record);
    return f;
  }();
  FastestBurst timing;
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    timing.Start();
    for (int k = 0; k < kBurst; ++k) {
      if (link.client->Write(frame.data(), kFrame, nullptr).error != 0) {
        batch.error = "raw write failed";
        return 0;
      }
    }
    link.sent += static_cast<uint64_t>(kBurst) * kFrame;
    if (!link.reader.WaitFor(link.sent)) {
      batch.error = "raw records stopped arriving";
      break;
    }
    timing.Stop();
  }
  return timing.Counted(batch.iterations);
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<ConnectedChannel> channel(new ConnectedChannel);
  if (!channel->Connect()) {
    std::fprintf(stderr, "bench_reports: %s\n", channel->error.c_str());
    return 1;
  }
  g_channel = channel.get();
  // Each report is one wake, whose cost varies from one to the next: batches of a thousand or so.
  AddBody("BM_ReportConnected", Timing::kManual, ReportConnectedBody, 15);
  AddBody("BM_WakeAndCopy", Timing::kManual, WakeAndCopyBody, 15);
  AddBody("BM_BuildRecord", Timing::kWhole, BuildRecordBody);
  AddBody("BM_ReportThroughput", Timing::kManual, ReportThroughputBody, 50);
  AddBody("BM_RawThroughput", Timing::kManual, RawThroughputBody, 50);
  const int status = RunBenchmarkProgram(
      argc, argv,
      {Ratio("Report while connected / (wake + 596-byte copy)", "BM_ReportConnected",
             "BM_WakeAndCopy", Figure::kAtMost, 1.5),
       Instructions("instructions: Report / BuildRecord", "BM_ReportConnected",
                    {"", "QelQosReporter::Report"}, "BM_BuildRecord",
                    {"", "QelQosReporter::BuildRecord"}, Figure::kAtMost, 6.5),
       Throughput("report throughput: endpoint / raw length-prefixed writes", "BM_ReportThroughput",
                  "BM_RawThroughput", Figure::kAtLeast, 0.4)});
  g_channel = nullptr;
  return status;
}
