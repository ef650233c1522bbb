#include "core/qel_helper.h"

#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cinttypes>
#include <cstdio>
#include <exception>
#include <vector>

#include "core/text_conversion.h"
#include "core/web_message.h"
#include "host/host_functions.h"
#include "platform/clock.h"
#include "qos/qel_qos_reporter.h"
#include "qos/qel_report_ids.h"

namespace {

constexpr uint32_t kDiagnosticsDelayMs = 10000;
constexpr uint32_t kViewCheckDelayMs = 15000;
constexpr uint32_t kStatusPeriodMs = 300000;
constexpr uint32_t kFirstRecheckMs = 1000;
constexpr uint32_t kSecondRecheckMs = 2000;
constexpr size_t kKeptMessageBytes = size_t{64} * 1024;

enum TeamResultCode : int32_t { kAddOk = 0, kAddFailed = 1, kDeleteOk = 2, kDeleteFailed = 3 };

// Timed tasks and callbacks run on threads of the reporter and the channel; nothing may leave
// them as an exception.
template <typename Work>
void Guarded(const Work& work) {
  try {
    work();
  } catch (...) {
  }
}

}  // namespace

struct QelHelper::StatusInputs {
  boost::shared_ptr<IQelOverlayBridge> bridge;
  int32_t addTeamOkCount = 0;
  int32_t addTeamFailCount = 0;
  std::string runId;
  std::string gameIdText;
};

QelHelper::QelHelper(const BridgeFactory& makeBridge, const ChannelFactory& makeChannel)
    : makeBridge_(makeBridge), makeChannel_(makeChannel) {}

QelHelper::~QelHelper() {
  // Teardown order matters: the last status goes out while the channel still runs, the channel
  // (and with it the reporter's thread) stops before the bridge, and after the bridge's Stop it
  // no longer calls HandleRequest on this object.
  Guarded([this] {
    boost::shared_ptr<IQelClientChannel> channel = boost::atomic_load(&clientChannel_);
    if (channel) {
      ReportStatus();
      channel->Stop();
      boost::atomic_store(&clientChannel_, boost::shared_ptr<IQelClientChannel>());
    }
  });
  Guarded([this] {
    boost::shared_ptr<IQelOverlayBridge> bridge = Bridge();
    if (bridge) {
      bridge->Stop();
      boost::atomic_store(&bridge_, boost::shared_ptr<IQelOverlayBridge>());
    }
  });
}

bool QelHelper::Init(const boost::shared_ptr<IQelEventSubject>& subject) {
  if (!subject) return false;
  boost::shared_ptr<QelHelper> self = shared_from_this();
  subject->RegisterHandler(boost::weak_ptr<IQelEvent>(self));
  enabled_ = true;

  char runId[64];
  std::snprintf(runId, sizeof runId, "%u-%u", static_cast<unsigned>(platform::GetCurrentProcessId()),
                static_cast<unsigned>(platform::GetTickCount()));
  runId_ = runId;

  boost::shared_ptr<IQelClientChannel> channel;
  if (makeChannel_) channel = makeChannel_();
  if (channel) {
    boost::atomic_store(&clientChannel_, channel);
    boost::weak_ptr<QelHelper> weak(self);
    channel->Start([weak](bool success, const std::string& ticket) {
      Guarded([&] {
        if (boost::shared_ptr<QelHelper> helper = weak.lock()) helper->OnLoginTicket(success, ticket);
      });
    });
  }

  if (makeBridge_) boost::atomic_store(&bridge_, makeBridge_());
  EnsureBridge();
  return true;
}

boost::shared_ptr<IQelOverlayBridge> QelHelper::Bridge() const {
  return boost::atomic_load(&bridge_);
}

std::string QelHelper::RunId() const { return runId_; }

void QelHelper::EnsureBridge() {
  boost::shared_ptr<IQelOverlayBridge> bridge = Bridge();
  if (!bridge && makeBridge_) {
    bridge = makeBridge_();
    boost::atomic_store(&bridge_, bridge);
  }
  if (bridge && !bridge->IsRunning() && !bridge->IsStarting()) bridge->Start(this);
}

void QelHelper::PostToPage(const std::string& text) {
  boost::shared_ptr<IQelOverlayBridge> bridge = Bridge();
  // A starting bridge may be making its page view, whose page may already have asked: the bridge
  // holds what is posted meanwhile until the view's id is known.
  if (bridge && (bridge->IsRunning() || bridge->IsStarting())) bridge->PostToView(text);
}

void QelHelper::PostHostMessage() {
  PostToPage(hostMessage_);
  // A rare large message does not keep its storage; the usual ones reuse theirs.
  if (hostMessage_.capacity() > kKeptMessageBytes) std::string().swap(hostMessage_);
}

void QelHelper::PumpRequests() {
  boost::shared_ptr<IQelOverlayBridge> bridge = Bridge();
  if (bridge) bridge->DrainRequests();
}

void QelHelper::OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                              uint8_t state, uint8_t phase) {
  if (!enabled_) return;
  PumpRequests();
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    stage_.roundNumber = static_cast<int32_t>(roundNumber);
    stage_.roundIndex = static_cast<int32_t>(roundIndex);
    stage_.stageNumber = static_cast<int32_t>(stageNumber);
    stage_.state = state;
    stage_.phase = phase;
    stage_.valid = true;
  }
  BuildUpdateStage(static_cast<int32_t>(roundNumber), static_cast<int32_t>(roundIndex),
                   static_cast<int32_t>(stageNumber), state, phase, hostMessage_);
  PostHostMessage();
}

// The three list handlers copy the delivery before they touch the cache and swap it in whole: a
// copy that runs out of memory then leaves the cached list as it was, so a later snapshot never
// holds part of one delivery and part of another. The copy goes into a spare list that holds
// the delivery before last: its elements and texts are assigned in place, so a delivery like the
// previous one costs no allocation. Only the delivering thread touches the spares.
void QelHelper::OnActiveTraits(const QelTraitList& traits) {
  if (!enabled_) return;
  PumpRequests();
  spareTraits_ = traits;
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    traits_.swap(spareTraits_);
    BuildActiveTraits(traits_, hostMessage_);
  }
  PostHostMessage();
}

void QelHelper::OnBenchItems(const QelBenchList& items) {
  if (!enabled_) return;
  PumpRequests();
  spareBenchItems_ = items;
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    benchItems_.swap(spareBenchItems_);
    BuildBenchItems(benchItems_, hostMessage_);
  }
  PostHostMessage();
}

void QelHelper::OnArmyUnits(const QelUnitList& units) {
  if (!enabled_) return;
  PumpRequests();
  spareArmyUnits_ = units;
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    armyUnits_.swap(spareArmyUnits_);
    BuildArmyUnits(armyUnits_, hostMessage_);
  }
  PostHostMessage();
}

void QelHelper::OnGameInfo(const QelGameInfo& info) {
  if (!enabled_) return;
  EnsureBridge();
  if (boost::shared_ptr<IQelOverlayBridge> bridge = Bridge()) bridge->SetGameMode(info.gameMode);
  char gameId[32];
  std::snprintf(gameId, sizeof gameId, "%lld", static_cast<long long>(info.gameId));
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    gameIdText_ = gameId;
  }
  StartTimers();
  PumpRequests();
}

void QelHelper::OnWindowResize(int32_t width, int32_t height, int32_t mode) {
  if (!enabled_) return;
  boost::shared_ptr<IQelOverlayBridge> bridge = Bridge();
  if (!bridge) return;
  const int32_t generation = bridge->NextResizeGeneration();
  bridge->ApplyWindowSize(width, height, mode);
  if (mode != 1) return;
  boost::weak_ptr<QelHelper> weak = weak_from_this();
  const QosTask recheck = [weak, generation] {
    Guarded([&] {
      boost::shared_ptr<IQelOverlayBridge> target;
      if (boost::shared_ptr<QelHelper> helper = weak.lock()) target = helper->Bridge();
      // The helper is let go before the call so that it is never last released on this thread.
      if (target) target->RecheckSwapChainSize(generation, 1);
    });
  };
  QelQosReporter::Instance().RunOnce(kFirstRecheckMs, recheck);
  QelQosReporter::Instance().RunOnce(kSecondRecheckMs, recheck);
}

void QelHelper::HandleRequest(const std::string& text) {
  // A page message of any form or size must never take the plug-in down.
  try {
    HandleRequestUnguarded(text);
  } catch (...) {
  }
}

void QelHelper::HandleRequestUnguarded(const std::string& text) {
  if (!enabled_) return;
  PageRequest request;
  if (!ParsePageRequest(text, request)) return;

  if (request.type == "ready") {
    QelStage stage;
    QelTraitList traits;
    QelBenchList bench;
    QelUnitList units;
    {
      boost::mutex::scoped_lock lock(cacheLock_);
      stage = stage_;
      traits = traits_;
      bench = benchItems_;
      units = armyUnits_;
    }
    PostToPage(BuildInit(stage, traits, bench, units));
  } else if (request.type == "addTeam") {
    const std::u16string wideName = Utf8ToWide(request.teamName);
    const std::u16string wideCode = Utf8ToWide(request.teamCode);
    const uint32_t t0 = platform::GetTickCount();
    const std::u16string newId = AddTeam(wideName, wideCode);
    const bool ok = !newId.empty();
    ++(ok ? addTeamOkCount_ : addTeamFailCount_);
    ReportTeamOperation(ok ? kAddOk : kAddFailed, platform::GetTickCount() - t0, request.teamCode);
    PostToPage(BuildAddTeamResult(ok, newId, wideName));
  } else if (request.type == "deleteTeam") {
    const std::u16string wideId = Utf8ToWide(request.teamId);
    const uint32_t t0 = platform::GetTickCount();
    const bool ok = DeleteTeam(wideId);
    ReportTeamOperation(ok ? kDeleteOk : kDeleteFailed, platform::GetTickCount() - t0,
                        std::string());
    PostToPage(BuildDeleteTeamResult(ok, wideId));
  } else if (request.type == "getLoginTicket") {
    boost::shared_ptr<IQelClientChannel> channel = boost::atomic_load(&clientChannel_);
    if (channel && channel->RequestLoginTicket()) return;
    PostToPage(BuildLoginTicketResult(false, std::string()));
  }
}

void QelHelper::OnLoginTicket(int success, const std::string& ticket) {
  PostToPage(BuildLoginTicketResult(success != 0, ticket));
}

void QelHelper::ReportTeamOperation(int32_t code, uint32_t elapsedMs, const std::string& text) {
  const int32_t sequence = ++teamOpSequence_;
  int32_t stageNumber = 0;
  int32_t roundNumber = 0;
  {
    boost::mutex::scoped_lock lock(cacheLock_);
    stageNumber = stage_.stageNumber;
    roundNumber = stage_.roundNumber;
  }
  QelQosReporter::Instance().Report(
      kReportTeamOperation,
      {code, static_cast<int32_t>(elapsedMs), sequence, stageNumber, roundNumber}, {text});
}

QelHelper::StatusInputs QelHelper::CollectStatusInputs() const {
  StatusInputs inputs;
  inputs.bridge = Bridge();
  inputs.addTeamOkCount = addTeamOkCount_.load();
  inputs.addTeamFailCount = addTeamFailCount_.load();
  inputs.runId = runId_;
  boost::mutex::scoped_lock lock(cacheLock_);
  inputs.gameIdText = gameIdText_;
  return inputs;
}

void QelHelper::SendStatus(const StatusInputs& inputs) {
  int32_t status[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  if (inputs.bridge) inputs.bridge->GetStatus(status);
  QelQosReporter::Instance().ReportLatest(
      kReportStatus,
      {0, status[0], status[1], status[2], status[3], status[4], inputs.addTeamOkCount,
       inputs.addTeamFailCount, status[5], status[6], status[7]},
      {inputs.runId, inputs.gameIdText});
}

void QelHelper::ReportStatus() { SendStatus(CollectStatusInputs()); }

void QelHelper::StartTimers() {
  if (timersStarted_.exchange(1) != 0) return;
  QelQosReporter& reporter = QelQosReporter::Instance();
  const boost::weak_ptr<QelHelper> weak = weak_from_this();
  // Each task takes what it needs and lets the helper go before calling out, so that a helper
  // released meanwhile by its owner is not torn down on the reporter's thread.
  reporter.RunOnce(kDiagnosticsDelayMs, [weak] {
    Guarded([&] {
      boost::shared_ptr<IQelOverlayBridge> bridge;
      if (boost::shared_ptr<QelHelper> helper = weak.lock()) bridge = helper->Bridge();
      if (bridge) bridge->ReportOverlayDiagnostics(static_cast<int32_t>(kDiagnosticsDelayMs));
    });
  });
  reporter.RunOnce(kViewCheckDelayMs, [weak] {
    Guarded([&] {
      boost::shared_ptr<IQelOverlayBridge> bridge;
      if (boost::shared_ptr<QelHelper> helper = weak.lock()) bridge = helper->Bridge();
      if (bridge) bridge->CheckViewCreated();
    });
  });
  ReportStatus();
  reporter.RunEvery(kStatusPeriodMs, [weak] {
    Guarded([&] {
      StatusInputs inputs;
      {
        boost::shared_ptr<QelHelper> helper = weak.lock();
        if (!helper) return;
        inputs = helper->CollectStatusInputs();
      }
      SendStatus(inputs);
    });
  });
}
