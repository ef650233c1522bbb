#include "core/text_conversion.h"

#include <cstddef>
#include <cstdint>

namespace {

inline size_t Utf8Length(char16_t u) {
  if (u <= 0x7F) return 1;
  if (u <= 0x7FF) return 2;
  return 3;
}

// Sequence length announced by a lead byte, longest mask first.
inline size_t SequenceLength(uint8_t b0) {
  if ((b0 & 0xFC) == 0xFC) return 6;
  if ((b0 & 0xF8) == 0xF8) return 5;
  if ((b0 & 0xF0) == 0xF0) return 4;
  if ((b0 & 0xE0) == 0xE0) return 3;
  if ((b0 & 0xC0) == 0xC0) return 2;
  return 1;
}

}  // namespace

std::string WideToUtf8(const std::u16string& wide) {
  std::string out;
  if (wide.empty()) return out;
  size_t length = 0;
  for (char16_t u : wide) length += Utf8Length(u);
  out.resize(length);
  char* p = &out[0];
  for (char16_t u : wide) {
    if (u <= 0x7F) {
      *p++ = static_cast<char>(u);
    } else if (u <= 0x7FF) {
      *p++ = static_cast<char>(0xC0 | (u >> 6));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
    } else {
      *p++ = static_cast<char>(0xE0 | ((u >> 12) & 0x0F));
      *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToWide(const std::string& utf8) {
  std::u16string out;
  if (utf8.empty()) return out;
  const size_t n = utf8.size();
  // Never more units than bytes; cut to what was produced at the end (no reallocation).
  out.resize(n);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(utf8.data());
  char16_t* p = &out[0];
  size_t pos = 0;
  while (pos < n) {
    const uint8_t b0 = in[pos];
    const size_t len = SequenceLength(b0);
    if (len > n - pos) {
      *p++ = kReplacementUnit;
      break;
    }
    switch (len) {
      case 1:
        *p++ = b0 <= 0x7F ? static_cast<char16_t>(b0) : kReplacementUnit;
        break;
      case 2:
        *p++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (in[pos + 1] & 0x3F));
        break;
      default: {
        // Three bytes, or the last three of a longer sequence: the low 16 bits.
        const uint8_t* t = in + pos + len - 3;
        *p++ = static_cast<char16_t>(((t[0] & 0x0F) << 12) | ((t[1] & 0x3F) << 6) | (t[2] & 0x3F));
        break;
      }
    }
    pos += len;
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}
