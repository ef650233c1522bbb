// The host callbacks' copy rules, driven through the callback table of the loaded observed
// plug-in module with host records built byte by byte, and observed through a recording handler
// on the module's own subject.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "host_bytes.h"
#include "observed_plugin.h"
#include "recording_handler.h"

namespace {

using namespace hostbytes;

// SetUp loads a fresh module for each test. No TearDown is needed: the plugin member unloads the
// module in its destructor, after the handler declared behind it has been released.
class HostRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler = boost::make_shared<RecordingHandler>();
    Start(handler);
  }

  void Start(const boost::shared_ptr<IQelEvent>& observer, bool helperFails = false) {
    // A test may call Start again after SetUp did. The old module has to go before Reset(), so
    // that a report sent by its teardown is cleared too and does not count for the new one.
    plugin.Unload();
    observed::Reset();
    // Set after Reset(), which would wipe it, and before CallIA, during which the module reads the
    // link.
    observed::Host().observer = observer;
    observed::Host().helperFails = helperFails;
    ASSERT_TRUE(plugin.Load(QEL_OBSERVED_PLUGIN));
    ASSERT_EQ(plugin.CallIA(kInterfaceVersion), 1.0f);
    // The table is storage of the module just loaded, so a pointer kept from before an unload is
    // no longer usable.
    cb = plugin.callbacks;
  }

  observed::Plugin plugin;
  QelPluginCallbacks* cb = nullptr;
  boost::shared_ptr<RecordingHandler> handler;
};

const char16_t kGarbageText[] = u"must not be read";

TEST_F(HostRecordsTest, ScalarsArriveUnchanged) {
  // The large values expose a wrong type on the way: 0xFE taken as a signed byte would arrive as
  // -2.
  cb->OnUpdateStage(0xFFFFFFFFu, 7, 3, 0xFE, 2);
  // A negative width is passed on as it is, neither clamped nor refused.
  cb->OnWindowResize(-1, 1080, 2);
  ASSERT_EQ(handler->stages.size(), 1u);
  EXPECT_EQ(handler->stages[0].roundNumber, 0xFFFFFFFFu);
  EXPECT_EQ(handler->stages[0].roundIndex, 7u);
  EXPECT_EQ(handler->stages[0].stageNumber, 3u);
  EXPECT_EQ(handler->stages[0].state, 0xFE);
  EXPECT_EQ(handler->stages[0].phase, 2);
  ASSERT_EQ(handler->resizes.size(), 1u);
  EXPECT_EQ(handler->resizes[0].width, -1);
  EXPECT_EQ(handler->resizes[0].height, 1080);
  EXPECT_EQ(handler->resizes[0].mode, 2);
}

TEST_F(HostRecordsTest, TraitsKeepHostOrderAndFields) {
  Block traits(trait::kStride, 3, 0xAB);  // gaps and unused bytes hold garbage
  // The null name sits in the middle to show that it becomes an empty text without shifting the
  // third element, whose two characters lie outside ASCII.
  const char16_t* names[] = {u"Mage", nullptr, u"\u00e9\u4e2d"};
  for (size_t i = 0; i < 3; ++i) {
    traits.Put(i, trait::kName, names[i]);
    traits.Put(i, trait::kCount, static_cast<int32_t>(10 + i));
    // Levels run -1, -2, -3 beside counts 10, 11, 12, so swapped fields or elements cannot compare
    // equal.
    traits.Put(i, trait::kLevel, static_cast<int32_t>(-1 - static_cast<int32_t>(i)));
  }
  cb->OnActiveTraits(traits.As<QelHostTrait>(), 3);
  ASSERT_EQ(handler->traits.size(), 1u);
  const QelTraitList& got = handler->traits[0];
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, u"Mage");
  EXPECT_EQ(got[1].name, u"");
  EXPECT_EQ(got[2].name, u"\u00e9\u4e2d");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].count, static_cast<int32_t>(10 + i));
    EXPECT_EQ(got[i].level, -1 - static_cast<int32_t>(i));
  }
}

// A null array is delivered as an empty list whatever the count; the handlers must still learn
// that the list is now empty.
TEST_F(HostRecordsTest, NullArraysDeliverEmptyLists) {
  cb->OnActiveTraits(nullptr, 5);
  cb->OnBenchItems(nullptr, 3);
  cb->OnArmyUnits(nullptr, 2);
  ASSERT_EQ(handler->traits.size(), 1u);
  EXPECT_TRUE(handler->traits[0].empty());
  ASSERT_EQ(handler->bench.size(), 1u);
  EXPECT_TRUE(handler->bench[0].empty());
  ASSERT_EQ(handler->units.size(), 1u);
  EXPECT_TRUE(handler->units[0].empty());
}

TEST_F(HostRecordsTest, BenchItemsWithNullEntryKeepPosition) {
  // An element is a single text pointer, hence a stride of 8 bytes and offset 0.
  Block items(8, 3);
  items.Put(0, 0, static_cast<const char16_t*>(u"Sword"));
  items.Put(1, 0, static_cast<const char16_t*>(nullptr));
  items.Put(2, 0, static_cast<const char16_t*>(u"Bow"));
  cb->OnBenchItems(items.As<QelHostText>(), 3);
  ASSERT_EQ(handler->bench.size(), 1u);
  EXPECT_EQ(handler->bench[0], (QelBenchList{u"Sword", u"", u"Bow"}));
}

TEST_F(HostRecordsTest, UnitFieldsReadAtTheirOffsets) {
  Block equipsA(8, 2);
  equipsA.Put(0, 0, static_cast<const char16_t*>(u"Blade"));
  equipsA.Put(1, 0, static_cast<const char16_t*>(nullptr));

  // The filler leaves the bytes not set below at 0xCD, so a field read from a wrong offset does
  // not look like a plausible zero.
  Block units(unit::kStride, 2, 0xCD);
  units.Put(0, unit::kNameId, static_cast<const char16_t*>(u"Unit_A"));
  units.Put(0, unit::kSlot, static_cast<int32_t>(-4));
  units.PutByte(0, unit::kLocation, 0xFF);
  units.PutByte(0, 13, 0x11);  // the gap after location is never part of it
  units.PutByte(0, 14, 0x22);
  units.PutByte(0, 15, 0x33);
  units.Put(0, unit::kLevel, static_cast<uint32_t>(0xFFFFFFFFu));
  units.Put(0, unit::kEquips, equipsA.As<QelHostText>());
  units.Put(0, unit::kEquipCount, static_cast<uint64_t>(2));
  // Second unit: equips null with a count that would read far beyond anything.
  units.Put(1, unit::kNameId, static_cast<const char16_t*>(nullptr));
  // The second record starts at byte 40, which puts this slot at byte 48. A wrong record size
  // would already show here.
  units.Put(1, unit::kSlot, static_cast<int32_t>(9));
  units.PutByte(1, unit::kLocation, 3);
  units.Put(1, unit::kLevel, static_cast<uint32_t>(2));
  units.Put(1, unit::kEquips, static_cast<const QelHostText*>(nullptr));
  units.Put(1, unit::kEquipCount, static_cast<uint64_t>(4));

  cb->OnArmyUnits(units.As<QelHostUnit>(), 2);
  ASSERT_EQ(handler->units.size(), 1u);
  const QelUnitList& got = handler->units[0];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].nameId, u"Unit_A");
  EXPECT_EQ(got[0].slot, -4);
  // Four bytes read at offset 12 would give 0x332211FF on a little-endian machine, and a signed
  // byte would give -1.
  EXPECT_EQ(got[0].location, 255);
  EXPECT_EQ(got[0].level, 0xFFFFFFFFu);
  // A null entry within the counted equips stays as an empty text, so the list keeps its length of
  // 2.
  EXPECT_EQ(got[0].equips, (std::vector<std::u16string>{u"Blade", u""}));
  EXPECT_EQ(got[1].nameId, u"");
  EXPECT_EQ(got[1].slot, 9);
  EXPECT_EQ(got[1].location, 3);
  EXPECT_EQ(got[1].level, 2u);
  // A null equips pointer outweighs its count of 4: the unit is still delivered, with no equips at
  // all.
  EXPECT_TRUE(got[1].equips.empty());
}

TEST_F(HostRecordsTest, GameInfoCases) {
  Block entries(entry::kStride, 2, 0xEE);
  entries.Put(0, entry::kName, static_cast<const char16_t*>(u"first"));
  entries.Put(0, entry::kValue, static_cast<int32_t>(-7));
  // Needs more than 32 bits: cut to its low half it would read 0x3456789A.
  entries.Put(0, entry::kValue64, static_cast<int64_t>(0x123456789ALL));
  entries.Put(1, entry::kName, static_cast<const char16_t*>(nullptr));
  entries.Put(1, entry::kValue, static_cast<int32_t>(8));
  entries.Put(1, entry::kValue64, static_cast<int64_t>(-1));

  Block full(gameinfo::kSize, 1, 0x77);
  // Eight different bytes, so a lost, swapped or shifted one changes the value.
  full.Put(0, gameinfo::kGameId, static_cast<int64_t>(0x0102030405060708LL));
  full.Put(0, gameinfo::kGameMode, static_cast<int32_t>(3));
  full.Put(0, gameinfo::kText1, static_cast<const char16_t*>(u"t1"));
  full.Put(0, gameinfo::kText2, static_cast<const char16_t*>(nullptr));
  full.Put(0, gameinfo::kEntries, entries.As<QelHostGameInfoEntry>());

  Block noEntries(gameinfo::kSize, 1, 0x77);
  noEntries.Put(0, gameinfo::kGameId, static_cast<int64_t>(-5));
  noEntries.Put(0, gameinfo::kGameMode, static_cast<int32_t>(1));
  noEntries.Put(0, gameinfo::kText1, static_cast<const char16_t*>(nullptr));
  noEntries.Put(0, gameinfo::kText2, static_cast<const char16_t*>(u"two"));
  noEntries.Put(0, gameinfo::kEntries, static_cast<const QelHostGameInfoEntry*>(nullptr));

  // The number of entries is an argument of the callback and not a field of the record. With no
  // record the 3 is ignored, and handlers get a default QelGameInfo.
  cb->OnGameInfo(nullptr, 3);
  // Here the record exists but its entry pointer is null: the scalar fields and texts must arrive
  // although the count of 2 is ignored.
  cb->OnGameInfo(noEntries.As<QelHostGameInfo>(), 2);
  cb->OnGameInfo(full.As<QelHostGameInfo>(), 2);

  // The null record counts as a delivery as well, so the results stand in call order: none, bare,
  // full.
  ASSERT_EQ(handler->gameInfos.size(), 3u);
  const QelGameInfo& none = handler->gameInfos[0];
  EXPECT_EQ(none.gameId, 0);
  EXPECT_EQ(none.gameMode, 0);
  EXPECT_EQ(none.text1, u"");
  EXPECT_EQ(none.text2, u"");
  EXPECT_TRUE(none.entries.empty());

  const QelGameInfo& bare = handler->gameInfos[1];
  EXPECT_EQ(bare.gameId, -5);
  EXPECT_EQ(bare.gameMode, 1);
  EXPECT_EQ(bare.text1, u"");
  EXPECT_EQ(bare.text2, u"two");
  EXPECT_TRUE(bare.entries.empty());

  const QelGameInfo& info = handler->gameInfos[2];
  EXPECT_EQ(info.gameId, 0x0102030405060708LL);
  EXPECT_EQ(info.gameMode, 3);
  EXPECT_EQ(info.text1, u"t1");
  EXPECT_EQ(info.text2, u"");
  ASSERT_EQ(info.entries.size(), 2u);
  EXPECT_EQ(info.entries[0].name, u"first");
  EXPECT_EQ(info.entries[0].value, -7);
  EXPECT_EQ(info.entries[0].value64, 0x123456789ALL);
  EXPECT_EQ(info.entries[1].name, u"");
  EXPECT_EQ(info.entries[1].value, 8);
  EXPECT_EQ(info.entries[1].value64, -1);
}

// A count no list can hold drops that one delivery before any element is read (the arrays here
// have a single element), and the next delivery goes through. The counts: one beyond what a list
// may hold at all, and one a list may hold but no memory can. Sanitizer allocators end the
// process on the second instead of failing the allocation, so only plain builds try it.
TEST_F(HostRecordsTest, UnallocatableCountDropsOnlyThatDelivery) {
  std::vector<size_t> counts = {std::numeric_limits<size_t>::max()};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 2^50 elements of even 8 bytes would take 2^53 bytes, or 8 PiB.
  counts.push_back(size_t{1} << 50);
#endif
  for (const size_t huge : counts) {
    SCOPED_TRACE(huge);
    Block traits(trait::kStride, 1);
    traits.Put(0, trait::kName, kGarbageText);
    Block items(8, 1);
    items.Put(0, 0, kGarbageText);
    Block units(unit::kStride, 1);
    units.Put(0, unit::kNameId, kGarbageText);
    units.Put(0, unit::kEquips, items.As<QelHostText>());
    // The huge count sits inside the single unit, so the copy fails while an element is being
    // built. The whole army delivery is dropped, not just the equips.
    units.Put(0, unit::kEquipCount, static_cast<uint64_t>(huge));
    Block info(gameinfo::kSize, 1);
    // Just a non-null address is needed here. The block holds a trait and not an entry, which does
    // not matter as the count fails before an entry is read.
    info.Put(0, gameinfo::kEntries, traits.As<QelHostGameInfoEntry>());

    // The round before ended with a successful bench delivery, which would otherwise fail the
    // empty check below.
    handler->bench.clear();
    EXPECT_NO_THROW(cb->OnActiveTraits(traits.As<QelHostTrait>(), huge));
    EXPECT_NO_THROW(cb->OnBenchItems(items.As<QelHostText>(), huge));
    EXPECT_NO_THROW(cb->OnArmyUnits(units.As<QelHostUnit>(), 1));  // its equips cannot be held
    EXPECT_NO_THROW(cb->OnGameInfo(info.As<QelHostGameInfo>(), huge));
    EXPECT_TRUE(handler->traits.empty());
    EXPECT_TRUE(handler->bench.empty());
    EXPECT_TRUE(handler->units.empty());
    EXPECT_TRUE(handler->gameInfos.empty());

    // The same array with its true count: the failed copies left the callbacks and the subject
    // usable, and the one text is now read.
    cb->OnBenchItems(items.As<QelHostText>(), 1);
    ASSERT_EQ(handler->bench.size(), 1u);
    EXPECT_EQ(handler->bench[0], QelBenchList{kGarbageText});
  }
}

class ThrowingHandler : public IQelEvent {
 public:
  void OnBenchItems(const QelBenchList&) override {
    // Counted before the throw, so that the total shows the handler was reached even though the
    // call never returns normally.
    ++calls;
    throw std::runtime_error("handler failed");
  }
  void OnUpdateStage(uint32_t, uint32_t, uint32_t, uint8_t, uint8_t) override {
    ++calls;
    // Not derived from std::exception, so a catch clause for that type alone would let it through
    // to the host.
    throw 42;
  }
  int calls = 0;
};

TEST_F(HostRecordsTest, FailingHandlerNeverReachesTheHost) {
  auto thrower = boost::make_shared<ThrowingHandler>();
  // Replaces the module from SetUp by one whose observer is the thrower; the recording handler is
  // not registered with it.
  Start(thrower);
  EXPECT_NO_THROW(cb->OnBenchItems(nullptr, 0));
  EXPECT_NO_THROW(cb->OnUpdateStage(1, 2, 3, 4, 5));
  // Both calls arrived, so the first failure did not cost the handler its registration.
  EXPECT_EQ(thrower->calls, 2);
}

// A helper core that does not start discards the root and with it the subject: the callbacks
// stay installed, copy their input and drop it.
TEST_F(HostRecordsTest, NoRootDropsDeliveries) {
  // Start still expects 1.0 from IA, so the callback table is valid. The observer was registered
  // before the helper failed, which means the empty lists below come from the missing subject and
  // not from a missing handler.
  Start(handler, true);
  Block items(8, 1);
  items.Put(0, 0, static_cast<const char16_t*>(u"x"));
  cb->OnBenchItems(items.As<QelHostText>(), 1);
  cb->OnUpdateStage(1, 1, 1, 1, 1);
  // With a root, a null record would give one default delivery, as in GameInfoCases; here even
  // that one is absent.
  cb->OnGameInfo(nullptr, 0);
  EXPECT_TRUE(handler->bench.empty());
  EXPECT_TRUE(handler->stages.empty());
  EXPECT_TRUE(handler->gameInfos.empty());
}

}  // namespace
