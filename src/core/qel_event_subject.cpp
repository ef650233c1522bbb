#include "core/qel_event.h"

#include <boost/shared_ptr.hpp>

void QelEventSubject::RegisterHandler(boost::weak_ptr<IQelEvent> handler) {
  if (handler.expired()) return;
  handlers_.push_back(handler);
}

// The successor is taken only after the handler has returned: an entry the handler appended is
// then reached in this same pass, and erasing a dead entry never invalidates the walk. A
// handler's exception ends the pass and goes to the caller (the host callback stops it there).
template <typename Call>
void QelEventSubject::Notify(const Call& call) {
  auto it = handlers_.begin();
  while (it != handlers_.end()) {
    boost::shared_ptr<IQelEvent> handler = it->lock();
    if (!handler) {
      it = handlers_.erase(it);
      continue;
    }
    call(*handler);
    handler.reset();
    ++it;
  }
}

void QelEventSubject::OnUpdateStage(uint32_t roundNumber, uint32_t roundIndex,
                                    uint32_t stageNumber, uint8_t state, uint8_t phase) {
  Notify([&](IQelEvent& h) { h.OnUpdateStage(roundNumber, roundIndex, stageNumber, state, phase); });
}

void QelEventSubject::OnActiveTraits(const QelTraitList& traits) {
  Notify([&](IQelEvent& h) { h.OnActiveTraits(traits); });
}

void QelEventSubject::OnBenchItems(const QelBenchList& items) {
  Notify([&](IQelEvent& h) { h.OnBenchItems(items); });
}

void QelEventSubject::OnArmyUnits(const QelUnitList& units) {
  Notify([&](IQelEvent& h) { h.OnArmyUnits(units); });
}

void QelEventSubject::OnGameInfo(const QelGameInfo& info) {
  Notify([&](IQelEvent& h) { h.OnGameInfo(info); });
}

void QelEventSubject::OnWindowResize(int32_t width, int32_t height, int32_t mode) {
  Notify([&](IQelEvent& h) { h.OnWindowResize(width, height, mode); });
}
