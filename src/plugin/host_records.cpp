/*
 * Receives game events from the host through C entry points and passes them to the current event
 * subject. Each call first copies the host's arrays and texts into records of its own, then locks
 * the weak subject and hands the records over, all inside CopyAndDeliver, which lets no exception
 * out. Handlers thus work on copies and never on the host's memory.
 */
#include "plugin/host_records.h"

#include <boost/shared_ptr.hpp>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Weak, so this pointer does not keep the subject alive; once the last owner lets go, later events
// are dropped.
boost::weak_ptr<QelEventSubject> g_eventSubject;

namespace {

// Reads up to the terminating zero, which the host must supply; a null text becomes an empty
// string.
std::u16string CopyText(QelHostText text) {
  return text != nullptr ? std::u16string(text) : std::u16string();
}

// Sizes the list once from the host's count; a count that cannot be allocated throws here,
// before a single element is read.
template <typename T>
void ReserveFor(std::vector<T>& list, const void* array, size_t count) {
  // With a null array the count is ignored, so null with a count of 5 allocates nothing and gives
  // an empty list.
  if (array != nullptr) list.reserve(count);
}

std::vector<std::u16string> CopyTexts(const QelHostText* texts, size_t count) {
  std::vector<std::u16string> list;
  ReserveFor(list, texts, count);
  if (texts != nullptr) {
    for (size_t i = 0; i < count; ++i) list.emplace_back(CopyText(texts[i]));
  }
  return list;
}

// Runs one delivery with the subject, if there is one. Whatever fails inside stays here: the
// host is C code and an exception crossing into it would end the game process.
template <typename Copy, typename Deliver>
void CopyAndDeliver(const Copy& copy, const Deliver& deliver) noexcept {
  try {
    // The copy is finished before the subject is looked up. If it throws halfway, no handler runs,
    // so a subject never gets a partly filled list.
    auto records = copy();
    // The shared pointer holds the subject for the whole delivery, even if its owner releases it
    // meanwhile.
    boost::shared_ptr<QelEventSubject> subject = g_eventSubject.lock();
    if (!subject) return;
    deliver(*subject, records);
  } catch (...) {
    // A list too long to allocate (bad_alloc, length_error) or a failing handler: this one
    // delivery is lost, the next one starts afresh.
  }
}

}  // namespace

extern "C" {

void QelOnUpdateStage(uint32_t roundNumber, uint32_t roundIndex, uint32_t stageNumber,
                      uint8_t state, uint8_t phase) {
  // Plain numbers need no copying, but CopyAndDeliver expects a record, so a dummy 0 is made and
  // ignored. Capturing by reference is fine because the delivery runs before this function
  // returns.
  CopyAndDeliver([] { return 0; },
                 [&](QelEventSubject& subject, int) {
                   subject.OnUpdateStage(roundNumber, roundIndex, stageNumber, state, phase);
                 });
}

void QelOnActiveTraits(const QelHostTrait* traits, size_t count) {
  CopyAndDeliver(
      [&] {
        QelTraitList list;
        ReserveFor(list, traits, count);
        // Null traits still lead to a delivery, with an empty list, so the subject hears that
        // nothing is active.
        if (traits != nullptr) {
          for (size_t i = 0; i < count; ++i) {
            QelTrait trait;
            trait.name = CopyText(traits[i].name);
            trait.count = traits[i].count;
            trait.level = traits[i].level;
            list.push_back(std::move(trait));
          }
        }
        return list;
      },
      [](QelEventSubject& subject, const QelTraitList& list) { subject.OnActiveTraits(list); });
}

void QelOnBenchItems(const QelHostText* items, size_t count) {
  CopyAndDeliver([&] { return CopyTexts(items, count); },
                 [](QelEventSubject& subject, const QelBenchList& list) {
                   subject.OnBenchItems(list);
                 });
}

void QelOnArmyUnits(const QelHostUnit* units, size_t count) {
  CopyAndDeliver(
      [&] {
        QelUnitList list;
        ReserveFor(list, units, count);
        if (units != nullptr) {
          for (size_t i = 0; i < count; ++i) {
            const QelHostUnit& host = units[i];
            QelUnit unit;
            unit.nameId = CopyText(host.nameId);
            unit.slot = host.slot;
            unit.location = host.location;
            unit.level = host.level;
            // Each unit carries its own array and count, so the nested texts are copied too;
            // otherwise the record would point into host memory.
            unit.equips = CopyTexts(host.equips, static_cast<size_t>(host.equipCount));
            list.push_back(std::move(unit));
          }
        }
        return list;
      },
      [](QelEventSubject& subject, const QelUnitList& list) { subject.OnArmyUnits(list); });
}

void QelOnGameInfo(const QelHostGameInfo* info, size_t entryCount) {
  CopyAndDeliver(
      [&] {
        QelGameInfo record;
        // A null info still delivers a default-constructed record, whatever entryCount says.
        if (info != nullptr) {
          record.gameId = info->gameId;
          record.gameMode = info->gameMode;
          record.text1 = CopyText(info->text1);
          record.text2 = CopyText(info->text2);
          ReserveFor(record.entries, info->entries, entryCount);
          // The entries are checked apart from info: when they are null, the ids and texts still
          // arrive, with an empty entry list.
          if (info->entries != nullptr) {
            for (size_t i = 0; i < entryCount; ++i) {
              const QelHostGameInfoEntry& host = info->entries[i];
              QelGameInfoEntry entry;
              entry.name = CopyText(host.name);
              entry.value = host.value;
              entry.value64 = host.value64;
              record.entries.push_back(std::move(entry));
            }
          }
        }
        return record;
      },
      [](QelEventSubject& subject, const QelGameInfo& record) { subject.OnGameInfo(record); });
}

void QelOnWindowResize(int32_t width, int32_t height, int32_t mode) {
  CopyAndDeliver([] { return 0; },
                 [&](QelEventSubject& subject, int) { subject.OnWindowResize(width, height, mode); });
}

}  // extern "C"
