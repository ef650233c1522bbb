// Host deliveries built from fuzz bytes: each input is a sequence of callbacks with counts, null
// pointers and texts, handed to IA's callback table with a live root behind it. Arrays always
// hold as many elements as their count says (a host that lies about a non-null array's length
// is outside any contract); null arrays may come with any count.
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/qel_helper.h"
#include "plugin/host_tables.h"
#include "plugin/ostrav_qel.h"
#include "plugin/plugin_entry.h"

boost::shared_ptr<QelHelper> MakeHelperCore() {
  return boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), QelHelper::ChannelFactory());
}

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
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

QelPluginCallbacks* Callbacks() {
  static QelPluginCallbacks* table = [] {
    OnProcessAttach();
    QelHostFunctions* host = nullptr;
    QelPluginCallbacks* callbacks = nullptr;
    int32_t hostSize = 0, callbacksSize = 0;
    IA(kInterfaceVersion, &host, &hostSize, &callbacks, &callbacksSize);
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
    switch (op % 6) {
      case 0:
        cb->OnUpdateStage(in.U32(), in.U32(), in.U32(), in.Byte(), in.Byte());
        break;
      case 1: {
        std::vector<QelHostTrait> traits(count);
        for (QelHostTrait& t : traits) t = {arena.Text(in), static_cast<int32_t>(in.U32()),
                                            static_cast<int32_t>(in.U32())};
        cb->OnActiveTraits(nullArray ? nullptr : traits.data(), claimed);
        break;
      }
      case 2: {
        std::vector<QelHostText>& items = arena.textLists.emplace_back(count);
        for (QelHostText& t : items) t = arena.Text(in);
        cb->OnBenchItems(nullArray ? nullptr : items.data(), claimed);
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
        break;
      }
      case 5:
        cb->OnWindowResize(static_cast<int32_t>(in.U32()), static_cast<int32_t>(in.U32()),
                           static_cast<int32_t>(in.U32()));
        break;
    }
  }
  return 0;
}
