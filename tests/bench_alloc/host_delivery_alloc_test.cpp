// The cost rule of host deliveries: each list is sized once from the host's count and its
// elements are built in place, so copying a delivery makes one allocation per list plus one per
// text that does not fit a string's built-in buffer, and all of it is freed before the callback
// returns. Counted with this program's operator new between the callback's entry and the
// handler's entry (the copy), and up to the callback's return (the release).
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <functional>
#include <string>
#include <vector>

#include "core/qel_event.h"
#include "fakes/test_allocator.h"
#include "plugin/host_records.h"

namespace {

// Texts that fit the built-in buffer of a std::u16string, and texts one unit too long for it.
const size_t kBuiltIn = std::u16string().capacity();
const std::u16string kFits(kBuiltIn, u'f');
const std::u16string kTooLong(kBuiltIn + 1, u'L');
const std::u16string kLong = u"TFT_Item_0_BlueBuff";

class CountingHandler : public IQelEvent {
 public:
  void OnActiveTraits(const QelTraitList&) override { Seen(); }
  void OnBenchItems(const QelBenchList&) override { Seen(); }
  void OnArmyUnits(const QelUnitList&) override { Seen(); }
  void OnGameInfo(const QelGameInfo&) override { Seen(); }

  const test_allocator::CountingScope* scope = nullptr;
  test_allocator::AllocationCounts atEntry;
  int calls = 0;

 private:
  void Seen() {
    atEntry = scope->counts();
    ++calls;
  }
};

class HostDeliveryAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    subject = boost::make_shared<QelEventSubject>();
    handler = boost::make_shared<CountingHandler>();
    subject->RegisterHandler(handler);
    g_eventSubject = subject;
  }
  void TearDown() override { g_eventSubject.reset(); }

  // Runs one callback under the counter; expects `copies` allocations for the copy and every
  // one of them freed again by the callback's return.
  void ExpectAllocations(const char* what, size_t copies, const std::function<void()>& callback) {
    handler->calls = 0;
    test_allocator::AllocationCounts afterReturn;
    {
      test_allocator::CountingScope scope;
      handler->scope = &scope;
      callback();
      afterReturn = scope.counts();
    }
    ASSERT_EQ(handler->calls, 1) << what;
    EXPECT_EQ(handler->atEntry.allocations, copies) << what;
    EXPECT_EQ(afterReturn.allocations, copies) << what << ": allocations after the handler";
    EXPECT_EQ(afterReturn.deallocations, afterReturn.allocations) << what << ": not all freed";
  }

  boost::shared_ptr<QelEventSubject> subject;
  boost::shared_ptr<CountingHandler> handler;
};

TEST_F(HostDeliveryAllocationTest, ArmyUnits) {
  ASSERT_LT(kBuiltIn, kLong.size());
  std::vector<std::u16string> names;
  for (int i = 0; i < 10; ++i) names.push_back(u"TFT_Unit_" + std::u16string(1, char16_t(u'A' + i)));
  const QelHostText equips[3] = {kLong.c_str(), kLong.c_str(), kLong.c_str()};
  std::vector<QelHostUnit> army(10);
  for (int i = 0; i < 10; ++i) army[i] = {names[i].c_str(), i, 1, 2, equips, 3};
  ASSERT_LT(kBuiltIn, names[0].size());

  const QelHostText shortEquips[2] = {u"e1", kFits.c_str()};
  const QelHostText boundary[2] = {kFits.c_str(), kTooLong.c_str()};
  const QelHostUnit mixed[4] = {
      {u"u1", 0, 0, 0, shortEquips, 2},      // equips list, no long text
      {nullptr, 1, 0, 0, nullptr, 4},        // no equips whatever the count says
      {kTooLong.c_str(), 2, 0, 0, boundary, 0},  // an empty list allocates nothing
      {kFits.c_str(), 3, 0, 0, boundary, 2},     // one of the two does not fit
  };

  static const struct {
    const char* what;
    int which;
    size_t copies;
  } cases[] = {
      {"10 units with 3 equips: list, 10 equip lists, 10 names, 30 equips", 0, 1 + 10 + 10 + 30},
      {"short, null, empty and boundary texts", 1, 1 + 1 + 1 + 1 + 1},
      {"null array", 2, 0},
      {"empty array", 3, 0},
  };
  for (const auto& c : cases) {
    ExpectAllocations(c.what, c.copies, [&] {
      switch (c.which) {
        case 0: QelOnArmyUnits(army.data(), army.size()); break;
        case 1: QelOnArmyUnits(mixed, 4); break;
        case 2: QelOnArmyUnits(nullptr, 5); break;
        default: QelOnArmyUnits(mixed, 0); break;
      }
    });
  }
}

TEST_F(HostDeliveryAllocationTest, TraitsBenchAndGameInfo) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 8; ++i) names.push_back(u"Set_Trait_" + std::u16string(1, char16_t(u'A' + i)));
  std::vector<QelHostTrait> traits;
  for (int i = 0; i < 8; ++i) traits.push_back({names[i].c_str(), i, 1});
  ASSERT_LT(kBuiltIn, names[0].size());
  const QelHostText items[4] = {kLong.c_str(), nullptr, u"b", kTooLong.c_str()};
  const QelHostGameInfoEntry entries[2] = {{kTooLong.c_str(), 1, 2}, {kFits.c_str(), 3, 4}};
  const QelHostGameInfo info = {77, 1090, kLong.c_str(), nullptr, entries};
  const QelHostGameInfo noEntries = {77, 1090, u"t", kFits.c_str(), nullptr};

  ExpectAllocations("8 traits: list and 8 names", 1 + 8, [&] { QelOnActiveTraits(traits.data(), 8); });
  ExpectAllocations("null traits", 0, [&] { QelOnActiveTraits(nullptr, 8); });
  ExpectAllocations("bench: list and 2 long texts", 1 + 2, [&] { QelOnBenchItems(items, 4); });
  ExpectAllocations("game info: entry list, text1, one entry name", 1 + 1 + 1,
                    [&] { QelOnGameInfo(&info, 2); });
  ExpectAllocations("game info without entries or long texts", 0,
                    [&] { QelOnGameInfo(&noEntries, 2); });
  ExpectAllocations("no game info", 0, [&] { QelOnGameInfo(nullptr, 0); });
}

}  // namespace
