// Host deliveries built from fuzz bytes: each input is a sequence of callbacks with counts, null
// pointers and texts, handed to IA's callback table with a live root behind it. Arrays always
// hold as many elements as their count says (a host that lies about a non-null array's length
// is outside any contract); null arrays may come with any count. Every stage, traits, bench and
// army delivery must reach the page as exactly one message carrying as many entries as the host
// delivered (none for a null array); game information and resizes send none. The timed tasks
// the deliveries schedule run after each input.
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "core/qel_helper.h"
#include "fuzz_support.h"
#include "host/host_tables.h"
#include "platform/clock.h"
#include "plugin/ostrav_qel.h"
#include "plugin/plugin_entry.h"
#include "qos/qel_qos_reporter.h"

namespace {
LastPostBridge* g_bridge = nullptr;
}  // namespace

boost::shared_ptr<QelHelper> MakeHelperCore() {
  auto bridge = boost::make_shared<LastPostBridge>();
  g_bridge = bridge.get();
  return boost::make_shared<QelHelper>(
      [bridge]() -> boost::shared_ptr<IQelOverlayBridge> { return bridge; },
      QelHelper::ChannelFactory());
}

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint8_t bytes[4];
    for (uint8_t& b : bytes) b = Byte();
    return base::ReadLe32(bytes);
  }
  uint64_t U64() { return U32() | (static_cast<uint64_t>(U32()) << 32); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Owns every buffer of one input until its callbacks have returned.
struct Arena {
  std::deque<std::u16string> texts;
  std::deque<std::vector<QelHostText>> textLists;

  // Null, or a NUL-terminated text of up to 15 units.
  QelHostText Text(Reader& in) {
    const uint8_t head = in.Byte();
    if (head & 0x80) return nullptr;
    std::u16string& text = texts.emplace_back();
    for (int i = 0; i < (head & 0x0F); ++i) {
      text.push_back(static_cast<char16_t>(in.Byte() | (in.Byte() << 8)));
    }
    return text.c_str();  // an embedded 0 unit just ends the text early
  }
};

// One page message for this delivery, of `type`, whose list `member` has `entries` elements.
void ExpectPosted(uint64_t before, const char* type, const char* member, size_t entries) {
  if (g_bridge->posts != before + 1) std::abort();
  const Json::Value message = CheckPageMessage(g_bridge->last, type);
  if (member != nullptr && message[member].size() != entries) std::abort();
}

QelPluginCallbacks* Callbacks() {
  static QelPluginCallbacks* table = [] {
    // Timed tasks are made due by moving the tick counter, not by waiting.
    platform::clock_seam::Advance(0);
    OnProcessAttach();
    QelHostFunctions* host = nullptr;
    QelPluginCallbacks* callbacks = nullptr;
    int32_t hostSize = 0, callbacksSize = 0;
    IA(kInterfaceVersion, &host, &hostSize, &callbacks, &callbacksSize);
    if (g_bridge == nullptr) std::abort();
    return callbacks;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QelPluginCallbacks* cb = Callbacks();
  Reader in(data, size);
  Arena arena;
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t op = in.Byte();
    const bool nullArray = op & 0x80;
    const size_t count = in.Byte() % 12;
    // A null array may claim any count, up to what no allocation could satisfy.
    const size_t claimed = nullArray ? static_cast<size_t>(in.U64()) : count;
    const size_t delivered = nullArray ? 0 : count;
    const uint64_t before = g_bridge->posts;
    switch (op % 6) {
      case 0: {
        const uint32_t round = in.U32(), index = in.U32(), stage = in.U32();
        const uint8_t state = in.Byte(), phase = in.Byte();
        cb->OnUpdateStage(round, index, stage, state, phase);
        ExpectPosted(before, "updateStage", nullptr, 0);
        if (g_bridge->last.find("\"state\":" + std::to_string(state) + ",") == std::string::npos) {
          std::abort();
        }
        break;
      }
      case 1: {
        std::vector<QelHostTrait> traits(count);
        for (QelHostTrait& t : traits) t = {arena.Text(in), static_cast<int32_t>(in.U32()),
                                            static_cast<int32_t>(in.U32())};
        cb->OnActiveTraits(nullArray ? nullptr : traits.data(), claimed);
        ExpectPosted(before, "activeTraits", "traits", delivered);
        break;
      }
      case 2: {
        std::vector<QelHostText>& items = arena.textLists.emplace_back(count);
        for (QelHostText& t : items) t = arena.Text(in);
        cb->OnBenchItems(nullArray ? nullptr : items.data(), claimed);
        ExpectPosted(before, "benchItems", "items", delivered);
        break;
      }
      case 3: {
        std::vector<QelHostUnit> units(count);
        for (QelHostUnit& u : units) {
          u.nameId = arena.Text(in);
          u.slot = static_cast<int32_t>(in.U32());
          u.location = in.Byte();
          u.level = in.U32();
          const uint8_t equipHead = in.Byte();
          std::vector<QelHostText>& equips = arena.textLists.emplace_back(equipHead % 5);
          for (QelHostText& t : equips) t = arena.Text(in);
          const bool nullEquips = equipHead & 0x80;
          u.equips = nullEquips ? nullptr : equips.data();
          u.equipCount = nullEquips ? in.U64() : equips.size();
        }
        cb->OnArmyUnits(nullArray ? nullptr : units.data(), claimed);
        ExpectPosted(before, "armyUnits", "units", delivered);
        break;
      }
      case 4: {
        std::vector<QelHostGameInfoEntry> entries(count);
        for (QelHostGameInfoEntry& e : entries) {
          e.name = arena.Text(in);
          e.value = static_cast<int32_t>(in.U32());
          e.value64 = static_cast<int64_t>(in.U64());
        }
        QelHostGameInfo info{static_cast<int64_t>(in.U64()), static_cast<int32_t>(in.U32()),
                             arena.Text(in), arena.Text(in),
                             (op & 0x40) ? nullptr : entries.data()};
        const size_t entryCount = (op & 0x40) ? claimed : count;
        cb->OnGameInfo((op & 0x20) ? nullptr : &info, entryCount);
        if (g_bridge->posts != before) std::abort();
        break;
      }
      case 5:
        cb->OnWindowResize(static_cast<int32_t>(in.U32()), static_cast<int32_t>(in.U32()),
                           static_cast<int32_t>(in.U32()));
        if (g_bridge->posts != before) std::abort();
        break;
    }
  }
  // The size rechecks of a resize, the first status report and the overlay checks come due.
  platform::clock_seam::Advance(20000);
  QelQosReporter::Instance().RunDueTasks();
  return 0;
}
