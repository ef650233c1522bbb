// Page message costs: the exact writer against JsonCpp's FastWriter on the same value, and the
// text conversions against a plain pointer loop into a pre-sized buffer.
#include <benchmark/benchmark.h>
#include <json/writer.h>

#include <string>

#include "bench_figures.h"
#include "bench_fixtures.h"
#include "core/text_conversion.h"
#include "core/web_message.h"

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // FastWriter is the baseline
#endif

namespace {

// A realistic mix: ASCII names with some CJK text, 2 KiB of units.
std::u16string WideSample() {
  std::u16string s;
  while (s.size() < 2048) s += u"TFT_Unit_Ahri_\u5c0f\u9f99_BlueBuff_";
  return s;
}

double WriteMessageBody(Batch& batch) {
  // Built on the first call and kept for later batches, so the loop times only the writing, not
  // the building of the tree.
  static const Json::Value value = BenchArmyValue(BenchArmy());
  for (uint64_t i = 0; i < batch.iterations; ++i) benchmark::DoNotOptimize(WriteMessage(value));
  return 0;
}

double FastWriterBody(Batch& batch) {
  static const Json::Value value = BenchArmyValue(BenchArmy());
  // One writer serves the whole batch; its construction is not repeated per iteration.
  Json::FastWriter writer;
  for (uint64_t i = 0; i < batch.iterations; ++i) benchmark::DoNotOptimize(writer.write(value));
  return 0;
}

double WideToUtf8Body(Batch& batch) {
  static const std::u16string wide = WideSample();
  for (uint64_t i = 0; i < batch.iterations; ++i) benchmark::DoNotOptimize(WideToUtf8(wide));
  return 0;
}

// Baseline: the same encoding as one pointer loop into a buffer sized beforehand for the worst
// case, without the exact-length pass.
double WideToUtf8LoopBody(Batch& batch) {
  static const std::u16string wide = WideSample();
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    // One UTF-16 unit becomes at most three bytes, so the writes below need no bounds check. For
    // the sample that is 6162 bytes for 2054 units. The allocation and zero fill sit inside the
    // loop and count in each iteration.
    std::string out(wide.size() * 3, '\0');
    char* p = &out[0];
    for (char16_t u : wide) {
      // Shortest form first. The sample takes only the first and last branches: 0x5C0F becomes E5
      // B0 8F.
      if (u < 0x80) {
        *p++ = static_cast<char>(u);
      } else if (u < 0x800) {
        *p++ = static_cast<char>(0xC0 | (u >> 6));
        *p++ = static_cast<char>(0x80 | (u & 0x3F));
      } else {
        *p++ = static_cast<char>(0xE0 | (u >> 12));
        *p++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (u & 0x3F));
      }
    }
    // Cuts the unused tail: 79 pieces of 30 bytes leave 2370.
    out.resize(static_cast<size_t>(p - out.data()));
    benchmark::DoNotOptimize(out);
  }
  return 0;
}

double Utf8ToWideBody(Batch& batch) {
  static const std::string narrow = WideToUtf8(WideSample());
  for (uint64_t i = 0; i < batch.iterations; ++i) benchmark::DoNotOptimize(Utf8ToWide(narrow));
  return 0;
}

double Utf8ToWideLoopBody(Batch& batch) {
  static const std::string narrow = WideToUtf8(WideSample());
  for (uint64_t i = 0; i < batch.iterations; ++i) {
    // Every branch below reads at least one byte for each unit it writes, so the byte count is
    // enough room: 2370 units here, of which 2054 remain after the resize.
    std::u16string out(narrow.size(), u'\0');
    char16_t* q = &out[0];
    const unsigned char* p = reinterpret_cast<const unsigned char*>(narrow.data());
    const unsigned char* end = p + narrow.size();
    while (p < end) {
      const unsigned char b = *p;
      // The lead byte picks the length, and the remaining byte count is tested before p[1] or p[2]
      // is read. E5 B0 8F takes the three-byte branch and gives 5 << 12 | 0x30 << 6 | 0x0F, which
      // is 0x5C0F again.
      if (b < 0x80) {
        *q++ = b;
        p += 1;
      } else if ((b & 0xE0) == 0xC0 && end - p >= 2) {
        *q++ = static_cast<char16_t>(((b & 0x1F) << 6) | (p[1] & 0x3F));
        p += 2;
      } else if (end - p >= 3) {
        *q++ = static_cast<char16_t>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        p += 3;
      } else {
        // A sequence cut off at the end fits no branch; without this exit p would stand still and
        // the loop would not end.
        break;
      }
    }
    out.resize(static_cast<size_t>(q - out.data()));
    benchmark::DoNotOptimize(out);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // These bodies return 0 because they are registered as kWhole and measure no time of their own.
  AddBody("BM_WriteMessage", Timing::kWhole, WriteMessageBody);
  AddBody("BM_FastWriter", Timing::kWhole, FastWriterBody);
  AddBody("BM_WideToUtf8", Timing::kWhole, WideToUtf8Body);
  AddBody("BM_WideToUtf8_PointerLoop", Timing::kWhole, WideToUtf8LoopBody);
  AddBody("BM_Utf8ToWide", Timing::kWhole, Utf8ToWideBody);
  AddBody("BM_Utf8ToWide_PointerLoop", Timing::kWhole, Utf8ToWideLoopBody);
  // Figures find their benchmarks by the names registered above, so a rename must be made in both
  // places. For a kAtMost ratio lower is better: 3 us for WriteMessage against 10 us for
  // FastWriter gives 0.3, within the 0.4 bound.
  return RunBenchmarkProgram(
      argc, argv,
      {Ratio("WriteMessage / FastWriter", "BM_WriteMessage", "BM_FastWriter", Figure::kAtMost, 0.4),
       Instructions("instructions: WriteMessage / FastWriter", "BM_WriteMessage",
                    {"", "WriteMessage"}, "BM_FastWriter",
                    {"libjsoncpp", "Json::FastWriter::write"}, Figure::kAtMost, 0.35),
       Ratio("WideToUtf8 / pointer loop", "BM_WideToUtf8", "BM_WideToUtf8_PointerLoop",
             Figure::kAtMost, 1.2),
       Ratio("Utf8ToWide / pointer loop", "BM_Utf8ToWide", "BM_Utf8ToWide_PointerLoop",
             Figure::kAtMost, 1.2)});
}
