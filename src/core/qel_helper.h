// The helper core: the one handler of the event subject. It caches the latest match state,
// turns every change into a page message, answers the page's requests, owns the overlay bridge
// and the client channel, and sends the team-operation (10043) and status (10047) reports.
//
// Threads:
// - Init, the six event handlers and the destructor run on the host's delivering thread (the
//   destructor may also run on the unloading thread).
// - HandleRequest runs on the host thread (through PumpRequests) and on the overlay library's
//   message thread, possibly at the same time for different messages; it never throws.
// - OnLoginTicket runs on the client channel's thread; the timed tasks on the reporter thread.
// - RunId may be called from any thread once Init has returned.
// cacheLock is held only for local work; no call to the bridge, the host, the channel or the
// reporter is made under it.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <string>

#include "core/qel_event.h"
#include "core/qel_records.h"
#include "ipc/iqel_client_channel.h"
#include "overlay/iqel_overlay_bridge.h"
#include "overlay/qel_page_owner.h"

class QelHelper : public IQelEvent,
                  public IQelPageOwner,
                  public boost::enable_shared_from_this<QelHelper> {
 public:
  // The module passes factories that make the real QelOverlayBridge and QelQuirenIpc; tests
  // pass recording ones. An empty factory, or one that returns null, means "none": the feature
  // that needs it degrades alone.
  using BridgeFactory = boost::function<boost::shared_ptr<IQelOverlayBridge>()>;
  using ChannelFactory = boost::function<boost::shared_ptr<IQelClientChannel>()>;

  QelHelper(const BridgeFactory& makeBridge, const ChannelFactory& makeChannel);
  // Last status report, then the channel is stopped and released, then the bridge.
  ~QelHelper() override;
  QelHelper(const QelHelper&) = delete;
  QelHelper& operator=(const QelHelper&) = delete;

  // Must be called on an object owned by a boost::shared_ptr. False, and nothing else done, when
  // the subject is empty.
  bool Init(const boost::shared_ptr<IQelEventSubject>& subject);

  void OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                     uint8_t state, uint8_t phase) override;
  void OnActiveTraits(const QelTraitList& traits) override;
  void OnBenchItems(const QelBenchList& items) override;
  void OnArmyUnits(const QelUnitList& units) override;
  void OnGameInfo(const QelGameInfo& info) override;
  void OnWindowResize(int32_t width, int32_t height, int32_t mode) override;

  // IQelPageOwner.
  void HandleRequest(const std::string& text) override;
  std::string RunId() const override;

  // The client channel's answer to "getLoginTicket" (success non-zero).
  void OnLoginTicket(int success, const std::string& ticket);

 private:
  struct StatusInputs;

  boost::shared_ptr<IQelOverlayBridge> Bridge() const;
  void EnsureBridge();
  void PostToPage(const std::string& text);
  // Posts hostMessage_, the message an event handler just built.
  void PostHostMessage();
  void PumpRequests();
  void StartTimers();
  void ReportTeamOperation(int32_t code, uint32_t elapsedMs, const std::string& text);
  void ReportStatus();
  StatusInputs CollectStatusInputs() const;
  static void SendStatus(const StatusInputs& inputs);
  void HandleRequestUnguarded(const std::string& text);

  BridgeFactory makeBridge_;
  ChannelFactory makeChannel_;

  std::atomic<bool> enabled_{false};
  // Read by the reporter, library and channel threads; written on the host thread only (Init,
  // EnsureBridge, teardown), so every access goes through atomic_load/atomic_store.
  boost::shared_ptr<IQelOverlayBridge> bridge_;
  boost::shared_ptr<IQelClientChannel> clientChannel_;
  std::string runId_;
  std::atomic<int32_t> addTeamOkCount_{0};
  std::atomic<int32_t> addTeamFailCount_{0};
  std::atomic<int32_t> teamOpSequence_{0};
  std::atomic<int32_t> timersStarted_{0};

  mutable boost::mutex cacheLock_;
  std::string gameIdText_;
  QelStage stage_;
  QelTraitList traits_;
  QelBenchList benchItems_;
  QelUnitList armyUnits_;
  // The lists of the delivery before last, refilled by the next delivery (delivering thread only).
  QelTraitList spareTraits_;
  QelBenchList spareBenchItems_;
  QelUnitList spareArmyUnits_;
  // The event handlers' message text, written in place: its storage is reused from one
  // delivery to the next (delivering thread only).
  std::string hostMessage_;
};
