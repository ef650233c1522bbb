// Bounded stress runs: many host events while the page floods requests and timed tasks run,
// team requests from two threads at once, quality reports across connects and disconnects, the
// bridge started and stopped over and over, and the built module loaded, started and unloaded
// over and over in one process. Afterwards every answer arrived exactly once and nothing is left:
// no thread, no descriptor, no memory (LeakSanitizer in the asan build, heap growth here).
//
// Counts are the full ones in every build; QEL_STRESS_DIVISOR can scale the event and request
// counts down (it is 1 unless a build sets it).
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>
#if !defined(_WIN32)
#include <malloc.h>
#endif

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Before <windows.h>, which the raw peers bring in and which makes two of its names macros of
// its own (undone below, after the includes).
#include "platform/module.h"

#include "fakes/recording_qos_sender.h"
#include "host/host_functions.h"
#include "ipc/qel_quiren_ipc.h"
#include "overlay/qel_overlay_bridge.h"
#include "peers/pipe_test_support.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "qos/qel_qos_reporter.h"
#include "robust/plugin_rig.h"
#include "support/build_kind.h"
#include "support/wait.h"

#if defined(_WIN32)
// The platform layer's, not <windows.h>'s.
#undef GetModuleHandle
#undef LoadLibrary
#endif

#ifndef QEL_STRESS_DIVISOR
#define QEL_STRESS_DIVISOR 1
#endif

#if defined(_WIN32)
// heap_in_use_win32.cpp: the busy blocks of the process's heaps.
size_t HeapInUse();
#endif

namespace {

using namespace robust;
using build_kind::kSanitized;
using pipe_test::RawServer;
using pipe_test::RawSocket;

constexpr int kScale = QEL_STRESS_DIVISOR;

// Not on Windows: under Wine this program's handle count ends a few handles above where a run
// began (from two to eleven, and again on a second run in the same process), not yet told apart
// from handles that this program's own runtime and peers keep: it is no check there yet. The
// built DLL's handles are checked per load by tests/plugin and, in a host of its own, by
// tests/life.
constexpr bool kDescriptorsChecked = !build_kind::kWindows;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep their own account; glibc's arenas are not used.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#elif !defined(_WIN32)
size_t HeapInUse() { return mallinfo2().uordblks; }
#endif

// A frame as the companion reads it, whole: its prefix announces the payload that followed.
bool IsWholeFrame(const std::string& frame) {
  return frame.size() >= 4 && pipe_test::ReadLe32(frame) == frame.size() - 4;
}

// Reads what is left on the link (the last reports) until the other side has closed it.
bool DrainsToClose(RawSocket& link) {
  for (int i = 0; i < 1000; ++i) {
    if (!IsWholeFrame(link.ReadFrame(kTestWaitSeconds * 1000))) return link.SeesClose(100);
  }
  return false;
}

// Every message the page received, tallied by type and by the name or id of the team it answers.
class PageTally {
 public:
  static void Observe(int32_t, const char* text, void* context) {
    static_cast<PageTally*>(context)->Add(text != nullptr ? text : "");
  }
  void Add(const std::string& text) {
    Json::Value root;
    const bool parsed = Json::Reader().parse(text, root) && root.isObject();
    boost::mutex::scoped_lock guard(lock_);
    if (!parsed) {
      ++malformed_;
      return;
    }
    const std::string type = root["type"].asString();
    ++byType_[type];
    if (type == "addTeamResult") ++teams_[root["teamName"].asString()];
    if (type == "deleteTeamResult") ++teams_[root["teamId"].asString()];
  }
  int Count(const std::string& type) const {
    boost::mutex::scoped_lock guard(lock_);
    auto it = byType_.find(type);
    return it == byType_.end() ? 0 : it->second;
  }
  // Names answered other than exactly once among `names`, and names answered that were not asked.
  std::vector<std::string> NotExactlyOnce(const std::vector<std::string>& names) const {
    boost::mutex::scoped_lock guard(lock_);
    std::vector<std::string> out;
    std::set<std::string> asked(names.begin(), names.end());
    for (const std::string& name : names) {
      auto it = teams_.find(name);
      if (it == teams_.end() || it->second != 1) out.push_back(name);
    }
    for (const auto& entry : teams_) {
      if (asked.count(entry.first) == 0) out.push_back("unasked " + entry.first);
    }
    return out;
  }
  int malformed() const {
    boost::mutex::scoped_lock guard(lock_);
    return malformed_;
  }

 private:
  mutable boost::mutex lock_;
  std::map<std::string, int> byType_;
  std::map<std::string, int> teams_;
  int malformed_ = 0;
};

std::vector<int32_t> Sequences(const RecordingQosSender& reports) {
  std::vector<int32_t> out;
  for (const DecodedReport& r : reports.Reports(10043)) out.push_back(r.ints[2]);
  return out;
}

bool IsOneToN(std::vector<int32_t> values, int32_t n) {
  std::sort(values.begin(), values.end());
  if (values.size() != static_cast<size_t>(n)) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (values[static_cast<size_t>(i)] != i + 1) return false;
  }
  return true;
}

// The host's deliveries, small but with every kind of field.
struct MatchData : HostDeliveries {
  MatchData()
      : HostDeliveries(4, [](const std::u16string& kind, int i) {
          return kind + static_cast<char16_t>(u'0' + i);
        }) {}
};

// ---------------------------------------------------------------------------------------------

// POSIX only for now. Under Wine the case passed each time, but once, late in a loaded run of
// the whole Windows stage, its process did not end after the case had passed; the cause is not
// found yet.
#if !defined(_WIN32)
TEST(StressTest, HostEventsWhileThePageFloodsAndTimersRun) {
  const int events = 100000 / kScale;
  const int requests = 10000 / kScale;
  RecordingQosSender reports;
  PluginRig rig;
  const size_t threadsBefore = BaselineThreadCount();
  const size_t descriptorsBefore = DescriptorCount();
  ASSERT_TRUE(rig.LoadWithReadyPage());
  PageTally page;
  rig.control.SetPostObserver(&PageTally::Observe, &page);

  // The page's requests: adds and deletes named by number, a "ready" and a ticket request now
  // and then (no companion: answered at once).
  std::vector<std::string> texts;
  std::vector<std::string> teamNames;
  int adds = 0, deletes = 0, readies = 0, tickets = 0;
  for (int i = 0; i < requests; ++i) {
    if (i % 50 == 49) {
      texts.push_back("{\"type\":\"ready\"}");
      ++readies;
    } else if (i % 100 == 98) {
      texts.push_back("{\"type\":\"getLoginTicket\"}");
      ++tickets;
    } else if (i % 5 == 4) {
      teamNames.push_back("d" + std::to_string(i));
      texts.push_back("{\"type\":\"deleteTeam\",\"teamId\":\"" + teamNames.back() + "\"}");
      ++deletes;
    } else {
      teamNames.push_back("a" + std::to_string(i));
      texts.push_back("{\"type\":\"addTeam\",\"teamName\":\"" + teamNames.back() +
                      "\",\"teamCode\":\"c\"}");
      ++adds;
    }
  }

  // Ticks run fast, so the rechecks of the resizes, the overlay checks and the periodic status
  // come due while the events flow.
  platform::clock_seam::SetRate(300);
  std::thread flood([&] {
    const size_t batch = texts.size() / 10 + 1;
    for (size_t at = 0; at < texts.size(); at += batch) {
      const std::vector<std::string> part(texts.begin() + at,
                                          texts.begin() + std::min(texts.size(), at + batch));
      EXPECT_TRUE(rig.control.PostPageMessages(part));
    }
  });
  const MatchData match;
  int sent[6] = {};
  QelPluginCallbacks* cb = rig.callbacks;
  for (int i = 0; i < events; ++i) {
    const int kind = i % 30 == 29 ? 5 : i % 5;  // a resize now and then
    ++sent[kind];
    switch (kind) {
      case 0: cb->OnUpdateStage(static_cast<uint32_t>(i), 1, 2, 3, 4); break;
      case 1: cb->OnActiveTraits(match.traits.data(), 1 + i % 4); break;
      case 2: cb->OnBenchItems(match.bench.data(), i % 5); break;
      case 3: cb->OnArmyUnits(i % 7 == 0 ? nullptr : match.units.data(), 4); break;
      case 4: {
        QelHostGameInfo info{i, 1000 + i % 6001, nullptr, nullptr, nullptr};
        cb->OnGameInfo(&info, 0);
        break;
      }
      case 5: {
        const int32_t big = (i / 30) % 2;
        cb->OnWindowResize(1280 + big * 640, 720 + big * 360, (i / 60) % 2);
        break;
      }
    }
  }
  flood.join();
  // The overlay checks (after 10 s of ticks) and one periodic status (after 300 s) have run.
  EXPECT_TRUE(reports.WaitFor(10044, 1));
  EXPECT_TRUE(reports.WaitFor(10047, 2));
  platform::clock_seam::SetRate(1);

  // Every host delivery reached the page once.
  EXPECT_EQ(page.Count("updateStage"), sent[0]);
  EXPECT_EQ(page.Count("activeTraits"), sent[1]);
  EXPECT_EQ(page.Count("benchItems"), sent[2]);
  EXPECT_EQ(page.Count("armyUnits"), sent[3]);
  // Every request was answered once, and each team operation reported once with its own number.
  EXPECT_EQ(page.NotExactlyOnce(teamNames), std::vector<std::string>());
  EXPECT_EQ(page.Count("addTeamResult"), adds);
  EXPECT_EQ(page.Count("deleteTeamResult"), deletes);
  EXPECT_EQ(page.Count("init"), readies);
  EXPECT_EQ(page.Count("loginTicketResult"), tickets);
  EXPECT_EQ(page.malformed(), 0);
  EXPECT_EQ(FakeGame::addTeamCalls.load(), adds);
  EXPECT_EQ(FakeGame::deleteTeamCalls.load(), deletes);
  EXPECT_TRUE(IsOneToN(Sequences(reports), adds + deletes));

  rig.Unload();
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
  if (kDescriptorsChecked) {
    EXPECT_EQ(SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
  }
}
#endif

TEST(StressTest, TeamRequestsFromTwoThreadsAtOnce) {
  const int perThread = 5000 / kScale;
  RecordingQosSender reports;
  PluginRig rig;
  ASSERT_TRUE(rig.LoadWithReadyPage());
  PageTally page;
  rig.control.SetPostObserver(&PageTally::Observe, &page);
  FakeGame::addTeam = FakeGame::Answer::kOk;

  std::vector<std::string> names;
  std::vector<std::string> texts[2];
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < perThread; ++i) {
      const std::string name = std::string(1, static_cast<char>('x' + t)) + std::to_string(i);
      names.push_back(name);
      texts[t].push_back(i % 2 == 0 ? "{\"type\":\"addTeam\",\"teamName\":\"" + name + "\"}"
                                    : "{\"type\":\"deleteTeam\",\"teamId\":\"" + name + "\"}");
    }
  }
  // Two library threads at once, and the host thread draining between its deliveries.
  std::atomic<bool> done{false};
  std::thread first([&] { EXPECT_TRUE(rig.control.PostPageMessages(texts[0])); });
  std::thread second([&] { EXPECT_TRUE(rig.control.PostPageMessages(texts[1])); });
  std::thread joiner([&] {
    first.join();
    second.join();
    done = true;
  });
  while (!done.load()) rig.callbacks->OnUpdateStage(1, 2, 3, 4, 5);
  joiner.join();

  EXPECT_EQ(page.NotExactlyOnce(names), std::vector<std::string>());
  const int adds = perThread;  // half of each thread's requests
  EXPECT_EQ(page.Count("addTeamResult"), adds);
  EXPECT_EQ(page.Count("deleteTeamResult"), 2 * perThread - adds);
  EXPECT_TRUE(IsOneToN(Sequences(reports), 2 * perThread));
  // The periodic status carries the counts the two threads added up.
  platform::clock_seam::Advance(300000);
  ASSERT_TRUE(reports.WaitFor(10047, 2));
  const DecodedReport status = reports.Reports(10047).back();
  EXPECT_EQ(status.ints[6], adds);
  EXPECT_EQ(status.ints[7], 0);
}

// Reports made before, during and after a link to the companion, by two threads at once, on two
// channels one after the other: what was queued before a connection is sent on it (the newest 64),
// everything made while connected arrives whole and in each thread's order, and nothing arrives
// twice.
TEST(StressTest, QualityReportsAcrossConnectAndDisconnect) {
  RuntimeFolder runtime;
  const size_t threadsBefore = BaselineThreadCount();
  const size_t descriptorsBefore = DescriptorCount();
  const int queuedEach = 600, connectedEach = 1700, afterEach = 200;  // 5,000 per channel
  int total = 0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("channel " + std::to_string(cycle));
    auto channel = MakeChannel();
    ASSERT_TRUE(channel->Start([](bool, const std::string&) {}));
    auto produce = [&](int first, int count) {
      auto one = [&](int producer) {
        for (int i = first; i < first + count; ++i) {
          QelQosReporter::Instance().Report(10040 + producer, {cycle, producer, i},
                                            {"report " + std::to_string(i)});
        }
      };
      std::thread a(one, 0), b(one, 1);
      a.join();
      b.join();
      total += 2 * count;
    };

    produce(0, queuedEach);  // nobody on the pipe yet
    RawServer server(runtime.SocketPath(channel_pipe::TestName()));
    ASSERT_TRUE(server.valid());
    RawSocket link = server.Accept();
    ASSERT_TRUE(link.valid());
    ASSERT_TRUE(WaitUntil([&] { return channel->IsConnected(); }));

    std::map<int, std::vector<int>> seen;  // producer -> sequence numbers in arrival order
    auto receive = [&](size_t count) {
      for (size_t n = 0; n < count; ++n) {
        const std::string frame = link.ReadFrame();
        ASSERT_EQ(frame.size(), 600u);
        ASSERT_EQ(frame.substr(0, 4), std::string("\x54\x02\0\0", 4));
        tagZRQelReqQosReport record;
        std::memcpy(&record, frame.data() + 4, sizeof(record));
        const int producer = static_cast<int>(record.reportId) - 10040;
        const int sequence = record.ints[2];
        // Byte for byte the record the reporter builds for these values.
        const tagZRQelReqQosReport expected = QelQosReporter::BuildRecord(
            10040 + producer, false, {cycle, producer, sequence}, {"report " + std::to_string(sequence)});
        ASSERT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0) << "record " << n;
        seen[producer].push_back(sequence);
      }
    };
    receive(64);
    // The 64 queued ones are each producer's newest, oldest first.
    size_t queued = 0;
    for (auto& entry : seen) {
      const std::vector<int>& s = entry.second;
      for (size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i], queuedEach - static_cast<int>(s.size()) + static_cast<int>(i));
      }
      queued += s.size();
    }
    EXPECT_EQ(queued, 64u);
    seen.clear();

    std::thread reading([&] { receive(2 * connectedEach); });
    produce(queuedEach, connectedEach);
    reading.join();
    for (int producer = 0; producer < 2; ++producer) {
      std::vector<int> expected(connectedEach);
      for (int i = 0; i < connectedEach; ++i) expected[i] = queuedEach + i;
      EXPECT_EQ(seen[producer], expected) << "producer " << producer;
    }

    link.Close();  // the companion goes
    ASSERT_TRUE(WaitUntil([&] { return !channel->IsConnected(); }));
    produce(queuedEach + connectedEach, afterEach);  // dropped, or queued and then dropped
    channel->Stop();
  }
  EXPECT_EQ(total, 10000);
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
  if (kDescriptorsChecked) {
    EXPECT_EQ(SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
  }
}

// What the page was answered, counted without allocating, so that the heap shows the plug-in's
// own growth alone.
struct AnswerCount {
  std::atomic<int> addTeamResults{0};
  std::atomic<int> failedTickets{0};
  std::atomic<int> others{0};
  static void Observe(int32_t, const char* text, void* context) {
    AnswerCount* count = static_cast<AnswerCount*>(context);
    if (text == nullptr) {
      ++count->others;
    } else if (std::strstr(text, "\"type\":\"addTeamResult\"") != nullptr) {
      ++count->addTeamResults;
    } else if (std::strcmp(text, "{\"success\":false,\"ticket\":\"\",\"type\":\"loginTicketResult\"}\n") ==
               0) {
      ++count->failedTickets;
    } else {
      ++count->others;
    }
  }
};

// A companion that takes the link and then reads nothing while the page floods the plug-in with
// team requests, a report each. The endpoint holds at most 10,000 messages (8 MiB) and then
// refuses, so the heap grows by that queue at most; the reporter keeps its own newest 64; every
// request is answered once; a ticket request that cannot be queued fails at once. Once the
// companion reads, it gets what fitted in the socket, the queue and the reporter's 64, in order.
//
// POSIX only. Under Wine the endpoint's queue, once full, took reports again every fifty or so
// while the companion still read nothing (the writer went on getting writes through to the
// message pipe), so the arrival order this case checks belongs to a link that stays full.
#if !defined(_WIN32)
TEST(StressTest, CompanionThatNeverReadsWhileThePageFloods) {
  constexpr int kRequests = 40000;
  constexpr size_t kQueueMessages = 10000;
  constexpr size_t kQueueBytes = 8 * 1024 * 1024;
  constexpr size_t kFrame = 4 + 596;  // a report on the wire
  PluginRig::Options options;
  options.withChannel = true;
  PluginRig rig(options);
  RawServer server(rig.runtime.SocketPath(channel_pipe::TestName()));
  ASSERT_TRUE(server.valid());
  ASSERT_TRUE(rig.LoadWithReadyPage());
  RawSocket link = server.Accept();
  ASSERT_TRUE(link.valid());
  // The start-up report arrives once the channel counts as connected.
  ASSERT_TRUE(WaitUntil([&] { return link.Unread() >= kFrame; }));

  AnswerCount answers;
  rig.control.SetPostObserver(&AnswerCount::Observe, &answers);
  const std::vector<std::string> flood(
      kRequests, "{\"type\":\"addTeam\",\"teamName\":\"A\",\"teamCode\":\"c\"}");
  const size_t heapBefore = HeapInUse();
  ASSERT_TRUE(rig.control.PostPageMessages(flood));
  const size_t heapAfter = HeapInUse();
  EXPECT_EQ(answers.addTeamResults.load(), kRequests);
  // The queue's payload and a generous 128 bytes of bookkeeping per message.
  EXPECT_LT(heapAfter, heapBefore + kQueueBytes + kQueueMessages * 128)
      << "grew by " << heapAfter - heapBefore;
  ASSERT_TRUE(rig.FromPage("{\"type\":\"getLoginTicket\"}"));
  EXPECT_EQ(answers.failedTickets.load(), 1);  // at once, in the page's own call
  EXPECT_EQ(answers.others.load(), 0);
  const size_t inSocket = link.Unread();

  // Everything the plug-in still holds for the companion, up to the last team report.
  std::vector<int32_t> sequences;
  size_t frames = 0, framesBeforeTail = 0, reportsBeforeTail = 0;
  bool ticketRequestSent = false;
  while (sequences.empty() || sequences.back() != kRequests) {
    const std::string frame = link.ReadFrame();
    ASSERT_TRUE(IsWholeFrame(frame)) << frame.substr(0, 64) << " after " << sequences.size()
                                     << " team reports";
    const std::string payload = frame.substr(4);
    const size_t length = payload.size();
    ASSERT_GE(length, 4u);
    ++frames;
    ticketRequestSent |= payload[0] == 1;
    tagZRQelReqQosReport record;
    if (payload[0] != 3 || length != sizeof(record)) continue;
    std::memcpy(&record, payload.data(), sizeof(record));
    if (record.reportId != 10043) continue;
    const int32_t sequence = record.ints[2];
    if (reportsBeforeTail == 0 && !sequences.empty() && sequence != sequences.back() + 1) {
      framesBeforeTail = frames - 1;
      reportsBeforeTail = sequences.size();
    }
    sequences.push_back(sequence);
  }
  EXPECT_FALSE(ticketRequestSent);
  // The first reports run unbroken from 1 until the queue was full: what the socket took, the
  // one the writer had in hand, and 10,000 queued. Then the reporter's newest, up to the last.
  ASSERT_GT(reportsBeforeTail, 0u) << "no report was refused";
  EXPECT_GE(framesBeforeTail, kQueueMessages);
  EXPECT_LE(framesBeforeTail, (inSocket + kFrame - 1) / kFrame + 1 + kQueueMessages);
  EXPECT_EQ(sequences.front(), 1);
  EXPECT_LE(sequences.size() - reportsBeforeTail, 64u);
  for (size_t i = 1; i < sequences.size(); ++i) {
    if (i != reportsBeforeTail) {
      EXPECT_EQ(sequences[i], sequences[i - 1] + 1) << "report " << i;
    }
  }
  rig.control.SetPostObserver(nullptr, nullptr);
  rig.Unload();
}
#endif

class CountingOwner : public IQelPageOwner {
 public:
  void HandleRequest(const std::string&) override { ++requests; }
  std::string RunId() const override { return "1-2"; }
  std::atomic<int> requests{0};
};

TEST(StressTest, BridgeStartStopCycles) {
  const int cycles = 500;
  RecordingQosSender reports;
  FakeGame::Reset();
  FakeGame::Install();
  InstallFolder folder(FakeVariant::kFull);
  folder.UseAsModuleDirectory();
  FakeOverlayControl control(folder.overlayLibraryPath());
  platform::clock_seam::Advance(0);
  CountingOwner owner;
  const size_t threadsBefore = BaselineThreadCount();
  const size_t descriptorsBefore = DescriptorCount();
  int loads = 0, readies = 0;
  for (int i = 0; i < cycles; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    auto bridge = boost::make_shared<QelOverlayBridge>();
    const int kind = i % 4;
    FakeGame::swapChain = kind == 3 ? FakeGame::Answer::kNull : FakeGame::Answer::kOk;
    if (kind == 2) bridge->SetGameMode(1090);
    ASSERT_TRUE(bridge->Start(&owner));
    if (kind == 1 || kind == 2) {
      ASSERT_TRUE(WaitUntil([&] { return bridge->IsRunning(); }));
      ++loads;
    }
    if (kind == 2) {
      ASSERT_TRUE(WaitUntil([&] { return bridge->PartsStatus().view.viewId > 0; }));
      ASSERT_TRUE(control.PostPageMessage("{\"type\":\"ready\"}"));
      ++readies;
    }
    // kind 0 stops whatever the start thread is doing; kind 3 stops it while it polls.
    bridge->Stop();
    EXPECT_FALSE(bridge->IsRunning());
    EXPECT_FALSE(bridge->IsStarting());
    EXPECT_FALSE(control.Initialized());
    bridge.reset();
    if (HasFailure()) break;
    if (i % 50 == 49) control.Reset();  // keeps the call record small
  }
  EXPECT_GE(static_cast<int>(reports.Reports(10041).size()), loads);
  EXPECT_EQ(owner.requests.load(), readies);
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
  if (kDescriptorsChecked) {
    EXPECT_EQ(SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
  }
  HostFunctionTable() = QelHostFunctions{};
  platform::clock_seam::Reset();
}

// The built module, copied into an install folder with the test overlay library, loaded by path,
// started through IA with a host behind it, given a game and a ready page, its channel connected
// to a companion, and unloaded; a hundred times in one process.
TEST(StressTest, PluginLoadIAUnloadCycles) {
#if defined(_WIN32)
  // The shipped DLL follows no tick seam of this program: each cycle takes its real time.
  const int cycles = 20;
#else
  const int cycles = 100;
#endif
  RuntimeFolder runtime;
  FakeGame::Reset();
  InstallOptions options;
  options.pluginPath = QEL_PLUGIN_FILE;
  InstallFolder folder(FakeVariant::kFull, options);
  FakeOverlayControl control(folder.overlayLibraryPath());
  const std::u16string pluginFile = std::filesystem::path(QEL_PLUGIN_FILE).filename().u16string();
  const std::u16string pluginPath = folder.directory16() + pluginFile;
  // The module's channel asks for the product's own name (machine-wide on Windows, where this
  // program runs with no other test beside it).
  RawServer server(runtime.SocketPath(channel_pipe::kProductName));
  ASSERT_TRUE(server.valid());
  // Each load polls for the swap chain (300 ms) and each unload waits for the reporter's 200 ms
  // turn; ticks a few times faster than real time shorten both. But the stop bounds shrink with
  // them (200 ms for the channel thread, then 2 s before a thread still in the module is let go to
  // run on in the unmapped module), and a sanitizer's threads on a loaded machine can need more
  // than half of them: there the counter runs in real time.
  platform::clock_seam::SetRate(kSanitized ? 1 : 4);
  const size_t threadsBefore = BaselineThreadCount();
  const size_t descriptorsBefore = DescriptorCount();
  size_t heapAfterWarmUp = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    control.Reset();
    platform::ModuleHandle module = platform::LoadLibrary(pluginPath);
    ASSERT_NE(module, nullptr);
    auto ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
    ASSERT_NE(ia, nullptr);
    QelHostFunctions* host = nullptr;
    QelPluginCallbacks* cb = nullptr;
    int32_t hostSize = 0, cbSize = 0;
    ASSERT_EQ(ia(kInterfaceVersion, &host, &hostSize, &cb, &cbSize), 1.0f);
    FakeGame::Install(true, host);  // the host fills its table after IA, as it may

    QelHostGameInfo info{cycle, 1090, nullptr, nullptr, nullptr};
    cb->OnGameInfo(&info, 0);
    RawSocket link = server.Accept();
    ASSERT_TRUE(link.valid());
    // The start-up report of this load arrives once the channel is connected.
    const std::string frame = link.ReadFrame(kTestWaitSeconds * 1000);
    ASSERT_EQ(frame.size(), 600u);
    EXPECT_EQ(static_cast<uint8_t>(frame[8]) | (static_cast<uint8_t>(frame[9]) << 8), 10040);
    // The page's "ready" is answered once the module's bridge runs. It is marked running after
    // the view is made and before its keyboard thread installs the hook (in libqelsys, which
    // this program shares with the module).
    ASSERT_TRUE(control.WaitForCalls([](const std::vector<FakeOverlayCall>& calls) {
      for (const FakeOverlayCall& call : calls) {
        if (std::strcmp(call.name, "MVX_CreateView") == 0) return true;
      }
      return false;
    }));
    const auto initPosted = [](const std::vector<FakeOverlayCall>& calls) {
      for (const FakeOverlayCall& call : calls) {
        if (std::strstr(call.text, "\"type\":\"init\"") != nullptr) return true;
      }
      return false;
    };
#if defined(_WIN32)
    // The DLL keeps a key hook registry of its own: the "ready" goes again, every 50 ms, until
    // the bridge, once it runs, answers it.
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (initPosted(control.Calls())) return true;
          control.PostPageMessage("{\"type\":\"ready\"}");
          return false;
        },
        kTestWait, std::chrono::milliseconds(50)));
#else
    ASSERT_TRUE(WaitUntil([] { return platform::key_source::InstalledHookCount() == 1; }));
    ASSERT_TRUE(control.PostPageMessage("{\"type\":\"ready\"}"));
    ASSERT_TRUE(control.WaitForCalls(initPosted));
#endif
    cb->OnUpdateStage(1, 2, 3, 4, 5);

    platform::FreeLibrary(module);
    EXPECT_EQ(platform::GetModuleHandle(pluginFile), nullptr) << "the module stayed mapped";
    EXPECT_TRUE(DrainsToClose(link)) << "the channel's link outlived the unload";
    link.Close();
    EXPECT_FALSE(control.Initialized());
    EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
    if (kDescriptorsChecked) {
      EXPECT_EQ(SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
    }
    if (cycle == 9) heapAfterWarmUp = HeapInUse();
    if (HasFailure()) break;
  }
  if (!kSanitized) {
    // The later loads leave the heap where ten left it (the sanitizers' own heaps are judged by
    // LeakSanitizer instead).
    const size_t heapAtEnd = HeapInUse();
    EXPECT_LT(heapAtEnd, heapAfterWarmUp + 256 * 1024)
        << "grew from " << heapAfterWarmUp << " to " << heapAtEnd;
  }
  platform::clock_seam::Reset();
}

}  // namespace
