// Both text conversions on arbitrary input: no read past the end, and the documented shape of
// the results (one unit per UTF-8 sequence; one to three bytes per unit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size copies, so ASan sees any read beyond the text.
  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const std::u16string wide = Utf8ToWide(narrow);
  if (wide.size() > narrow.size()) std::abort();

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const std::string utf8 = WideToUtf8(units);
  if (utf8.size() < units.size() || utf8.size() > 3 * units.size()) std::abort();
  // Every unit encodes on its own, so decoding gives the units back exactly.
  if (Utf8ToWide(utf8) != units) std::abort();
  return 0;
}
