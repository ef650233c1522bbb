// The event interface through which host deliveries reach their handlers, and the subject that
// fans them out.
//
// Threads: the subject takes no lock. Handlers are registered on the thread that runs IA and
// events are delivered on the host's delivering thread, one at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <list>

#include "core/qel_records.h"

class IQelEvent {
 public:
  virtual ~IQelEvent() = default;
  virtual void OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                             uint8_t state, uint8_t phase) {}
  virtual void OnActiveTraits(const QelTraitList& traits) {}
  virtual void OnBenchItems(const QelBenchList& items) {}
  virtual void OnArmyUnits(const QelUnitList& units) {}
  virtual void OnGameInfo(const QelGameInfo& info) {}
  virtual void OnWindowResize(int32_t width, int32_t height, int32_t mode) {}
};

class IQelEventSubject {
 public:
  virtual ~IQelEventSubject() = default;
  virtual void RegisterHandler(boost::weak_ptr<IQelEvent> handler) = 0;
};

class QelEventSubject : public IQelEventSubject {
 public:
  // Appends a live handler at the end of the list; a handler already gone is ignored.
  void RegisterHandler(boost::weak_ptr<IQelEvent> handler) override;

  // Each calls the operation of the same name on every live handler, in registration order;
  // dead handlers are removed on the way, and a handler registered during the pass is reached
  // in the same pass.
  void OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                     uint8_t state, uint8_t phase);
  void OnActiveTraits(const QelTraitList& traits);
  void OnBenchItems(const QelBenchList& items);
  void OnArmyUnits(const QelUnitList& units);
  void OnGameInfo(const QelGameInfo& info);
  void OnWindowResize(int32_t width, int32_t height, int32_t mode);

 private:
  friend class QelEventSubjectTestPeer;

  template <typename Call>
  void Notify(const Call& call);

  std::list<boost::weak_ptr<IQelEvent>> handlers_;
};

// What the tests see of a subject; the program itself has no use for it. On the subject's
// threads, as its own operations.
class QelEventSubjectTestPeer {
 public:
  // Handlers in the list, dead ones not yet removed included.
  static size_t HandlerCount(const QelEventSubject& subject) { return subject.handlers_.size(); }
};
