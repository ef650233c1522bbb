#include "core/text_conversion.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QEL_TEXT_SSE2 1
#endif

// Host text and page messages are mostly ASCII, so both directions first test a block of
// sixteen bytes (eight units, or sixteen UTF-8 bytes) and copy an all-ASCII block without looking
// at each unit; only blocks with other text go through the per-unit code.

namespace {

inline char* EncodeUnit(char* p, char16_t u) {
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
  return p;
}

// Bytes beyond the first one that a unit needs: 0, 1 or 2.
inline size_t ExtraBytes(char16_t u) {
  return static_cast<size_t>(u >= 0x80) + static_cast<size_t>(u >= 0x800);
}

// Sequence length announced by a lead byte: 1 for ASCII and for a stray continuation byte, 2 to 6
// by the count of leading one bits (0xFE and 0xFF count as 6).
struct LeadTable {
  uint8_t length[256];
  constexpr LeadTable() : length() {
    for (int b = 0; b < 256; ++b) {
      length[b] = b >= 0xFC ? 6 : b >= 0xF8 ? 5 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    }
  }
};
constexpr LeadTable kLead;

constexpr size_t kBlock = 8;  // units of one wide block; a narrow block is 2 * kBlock bytes

#if QEL_TEXT_SSE2

inline __m128i LoadWide(const char16_t* in) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
}

// Lanes (all bits set) whose unit is at least `limit` + 1.
inline __m128i Above(__m128i units, __m128i limit) {
  return _mm_xor_si128(_mm_cmpeq_epi16(_mm_subs_epu16(units, limit), _mm_setzero_si128()),
                       _mm_set1_epi16(-1));
}

// Extra bytes of the first `blocks` * 8 units, counted in 16-bit lanes that are flushed before
// they can overflow.
size_t BlockExtraBytes(const char16_t* in, size_t blocks) {
  const __m128i ascii = _mm_set1_epi16(0x7F);
  const __m128i twoBytes = _mm_set1_epi16(0x7FF);
  size_t total = 0;
  while (blocks > 0) {
    size_t run = blocks < 16000 ? blocks : 16000;  // 2 per lane and block: below 32768
    blocks -= run;
    __m128i acc = _mm_setzero_si128();
    for (; run > 0; --run, in += kBlock) {
      const __m128i v = LoadWide(in);
      acc = _mm_sub_epi16(acc, Above(v, ascii));
      acc = _mm_sub_epi16(acc, Above(v, twoBytes));
    }
    uint16_t lanes[kBlock];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    for (uint16_t lane : lanes) total += lane;
  }
  return total;
}

// Writes the eight units at `in` as eight bytes when they are all ASCII.
inline bool CopyAsciiBlock(const char16_t* in, char* p) {
  const __m128i v = LoadWide(in);
  if (_mm_movemask_epi8(Above(v, _mm_set1_epi16(0x7F))) != 0) return false;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
  return true;
}

// Widens the sixteen bytes at `in` into sixteen units at `p` (room for sixteen is needed) and
// returns how many of them, from the first, are ASCII: only those are valid.
inline size_t WidenAsciiBlock(const uint8_t* in, char16_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_unpacklo_epi8(v, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + kBlock), _mm_unpackhi_epi8(v, zero));
  const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
  if (high == 0) return 2 * kBlock;
  size_t count = 0;
  while ((high & (1u << count)) == 0) ++count;
  return count;
}

#else  // eight bytes at a time in a 64-bit word; the masks are alike in every lane

inline uint64_t Load8(const void* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

size_t BlockExtraBytes(const char16_t* in, size_t blocks) {
  size_t total = 0;
  for (size_t i = 0; i < blocks * kBlock; i += 4) {
    if ((Load8(in + i) & 0xFF80FF80FF80FF80ull) == 0) continue;
    for (size_t k = 0; k < 4; ++k) total += ExtraBytes(in[i + k]);
  }
  return total;
}

inline bool CopyAsciiBlock(const char16_t* in, char* p) {
  if (((Load8(in) | Load8(in + 4)) & 0xFF80FF80FF80FF80ull) != 0) return false;
  for (size_t k = 0; k < kBlock; ++k) p[k] = static_cast<char>(in[k]);
  return true;
}

inline size_t WidenAsciiBlock(const uint8_t* in, char16_t* p) {
  size_t count = 0;
  if (((Load8(in) | Load8(in + 8)) & 0x8080808080808080ull) == 0) {
    count = 2 * kBlock;
  } else {
    while (in[count] <= 0x7F) ++count;
  }
  for (size_t k = 0; k < count; ++k) p[k] = in[k];
  return count;
}

#endif

}  // namespace

size_t WideToUtf8(const char16_t* wide, size_t length, char* out) {
  char* p = out;
  const char16_t* in = wide;
  const char16_t* const blockEnd = wide + length / kBlock * kBlock;
  for (; in != blockEnd; in += kBlock) {
    if (CopyAsciiBlock(in, p)) {
      p += kBlock;
      continue;
    }
    for (size_t k = 0; k < kBlock; ++k) p = EncodeUnit(p, in[k]);
  }
  for (const char16_t* const end = wide + length; in != end; ++in) p = EncodeUnit(p, *in);
  return static_cast<size_t>(p - out);
}

std::string WideToUtf8(const std::u16string& wide) {
  std::string out;
  const size_t n = wide.size();
  if (n == 0) return out;
  const char16_t* in = wide.data();
  const size_t blocks = n / kBlock;

  // Exact length first, so the result is allocated once and holds no slack.
  size_t length = n + BlockExtraBytes(in, blocks);
  for (size_t i = blocks * kBlock; i < n; ++i) length += ExtraBytes(in[i]);

  out.resize(length);
  char* p = &out[0];
  if (length == n) {
    for (size_t b = 0; b < blocks; ++b) CopyAsciiBlock(in + b * kBlock, p + b * kBlock);
    for (size_t i = blocks * kBlock; i < n; ++i) p[i] = static_cast<char>(in[i]);
    return out;
  }
  WideToUtf8(in, n, p);
  return out;
}

std::u16string Utf8ToWide(const std::string& utf8) {
  std::u16string out;
  const size_t n = utf8.size();
  if (n == 0) return out;
  // Never more units than bytes: one allocation. Units are decoded into a buffer on the stack and
  // appended from there, which spares filling the whole result before it is written.
  out.reserve(n);
  constexpr size_t kChunk = 256;
  char16_t chunk[kChunk];
  const uint8_t* in = reinterpret_cast<const uint8_t*>(utf8.data());
  const uint8_t* const end = in + n;
  char16_t* p = chunk;
  while (in < end) {
    if (p > chunk + kChunk - 2 * kBlock) {
      out.append(chunk, static_cast<size_t>(p - chunk));
      p = chunk;
    }
    const uint8_t b0 = *in;
    if (b0 <= 0x7F) {
      if (end - in >= static_cast<ptrdiff_t>(2 * kBlock)) {
        const size_t ascii = WidenAsciiBlock(in, p);
        in += ascii;
        p += ascii;
      } else {
        *p++ = b0;
        ++in;
      }
      continue;
    }
    const size_t len = kLead.length[b0];
    if (len > static_cast<size_t>(end - in)) {
      *p++ = kReplacementUnit;
      break;
    }
    if (len == 1) {
      *p++ = kReplacementUnit;  // a continuation byte where a sequence should begin
    } else if (len == 2) {
      *p++ = static_cast<char16_t>(((b0 & 0x1F) << 6) | (in[1] & 0x3F));
    } else {
      // Three bytes, or the last three of a longer sequence: the low 16 bits.
      const uint8_t* t = in + len - 3;
      *p++ = static_cast<char16_t>(((t[0] & 0x0F) << 12) | ((t[1] & 0x3F) << 6) | (t[2] & 0x3F));
    }
    in += len;
  }
  out.append(chunk, static_cast<size_t>(p - chunk));
  return out;
}
