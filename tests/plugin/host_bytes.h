// Host records laid out byte by byte at the offsets of the host interface, independent of the
// plug-in's own struct declarations, so that a wrong offset in those shows up as a wrong value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace hostbytes {

// A zero-filled, 8-byte aligned block of `size` bytes per element.
class Block {
 public:
  Block(size_t stride, size_t count, uint8_t fill = 0)
      : stride_(stride), words_((stride * count + 7) / 8 + 1) {
    std::memset(words_.data(), fill, words_.size() * 8);
  }

  template <typename T>
  void Put(size_t index, size_t offset, T value) {  // by value: an array decays to its pointer
    std::memcpy(Bytes() + index * stride_ + offset, &value, sizeof value);
  }
  void PutByte(size_t index, size_t offset, uint8_t value) { Bytes()[index * stride_ + offset] = value; }

  template <typename T>
  const T* As() const {
    return reinterpret_cast<const T*>(words_.data());
  }

 private:
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t stride_;
  std::vector<uint64_t> words_;
};

// Offsets of the host interface.
namespace trait {
constexpr size_t kStride = 16, kName = 0, kCount = 8, kLevel = 12;
}
namespace unit {
constexpr size_t kStride = 40, kNameId = 0, kSlot = 8, kLocation = 12, kLevel = 16, kEquips = 24,
                 kEquipCount = 32;
}
namespace gameinfo {
constexpr size_t kSize = 40, kGameId = 0, kGameMode = 8, kText1 = 16, kText2 = 24, kEntries = 32;
}
namespace entry {
constexpr size_t kStride = 24, kName = 0, kValue = 8, kValue64 = 16;
}

}  // namespace hostbytes
