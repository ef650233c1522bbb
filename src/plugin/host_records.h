// The six host callbacks: each copies the host's data into the plug-in's own records and hands
// them to the event subject. Nothing the host passed is kept after a callback returns.
//
// Threads: any host thread, one callback at a time (the subject behind them takes no lock).
// No exception leaves a callback; a delivery whose list cannot be allocated is dropped.
#pragma once

#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>

#include "core/qel_event.h"
#include "host/host_tables.h"

// Published by the root's Init, cleared at unload; read by every callback.
extern boost::weak_ptr<QelEventSubject> g_eventSubject;

extern "C" {
void QelOnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                      uint8_t state, uint8_t phase);
void QelOnActiveTraits(const QelHostTrait* traits, size_t count);
void QelOnBenchItems(const QelHostText* items, size_t count);
void QelOnArmyUnits(const QelHostUnit* units, size_t count);
void QelOnGameInfo(const QelHostGameInfo* info, size_t entryCount);
void QelOnWindowResize(int32_t width, int32_t height, int32_t mode);
}
