#include "core/web_message.h"

#include <json/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/json_nesting.h"
#include "core/text_conversion.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QEL_WRITER_SSE2 1
#endif

namespace {

// Written length of each byte inside a string: 1 raw, 2 short escape, 6 for \u00XX.
struct EscapeTable {
  uint8_t length[256];
  char shortForm[256];
  constexpr EscapeTable() : length(), shortForm() {
    for (int b = 0; b < 256; ++b) {
      length[b] = b < 0x20 ? 6 : 1;
      shortForm[b] = 0;
    }
    const struct {
      unsigned char byte;
      char form;
    } shorts[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                  {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
    for (const auto& s : shorts) {
      length[s.byte] = 2;
      shortForm[s.byte] = s.form;
    }
  }
};

constexpr EscapeTable kEscapes;
const char kUpperHex[] = "0123456789ABCDEF";

inline char* WriteEscapedByte(char* p, uint8_t b) {
  if (kEscapes.length[b] == 2) {
    p[0] = '\\';
    p[1] = kEscapes.shortForm[b];
    return p + 2;
  }
  std::memcpy(p, "\\u00", 4);  // NOLINT(bugprone-not-null-terminated-result): part of an escape
  p[4] = kUpperHex[b >> 4];
  p[5] = kUpperHex[b & 0x0F];
  return p + 6;
}

#if QEL_WRITER_SSE2
// Of the sixteen bytes at `c`, how many from the first are written raw; they are copied to `p`
// (sixteen bytes of room needed there).
inline size_t CopyRawBlock(char* p, const char* c) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const unsigned special = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  if (special == 0) return 16;
  size_t raw = 0;
  while ((special & (1u << raw)) == 0) ++raw;
  return raw;
}
#endif

// Whether one of the eight bytes of `word` needs an escape: below 0x20, '"' or '\\'. Exact for
// the word as a whole (a borrow only ever follows a byte that is itself found).
inline bool HasSpecialByte(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  return (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHigh;
}

// Room for 6 * (end - begin) + 2 bytes must be there. Text is mostly raw bytes: runs of them are
// copied sixteen at a time where the platform allows.
inline char* WriteEscaped(char* p, const char* begin, const char* end) {
  *p++ = '"';
  const char* c = begin;
#if QEL_WRITER_SSE2
  while (end - c >= 16) {
    const size_t raw = CopyRawBlock(p, c);
    p += raw;
    c += raw;
    if (raw < 16) p = WriteEscapedByte(p, static_cast<uint8_t>(*c++));
  }
#endif
  while (end - c >= 8) {
    uint64_t word;
    std::memcpy(&word, c, sizeof word);
    if (HasSpecialByte(word)) break;
    std::memcpy(p, c, sizeof word);
    p += 8;
    c += 8;
  }
  for (; c != end; ++c) {
    const uint8_t b = static_cast<uint8_t>(*c);
    if (kEscapes.length[b] == 1) {
      *p++ = *c;
    } else {
      p = WriteEscapedByte(p, b);
    }
  }
  *p++ = '"';
  return p;
}

// Every integer goes out as its signed 32-bit reading, whichever kind the value holds.
inline int32_t Int32Of(const Json::Value& v, Json::ValueType type) {
  if (type == Json::uintValue) return static_cast<int32_t>(static_cast<uint32_t>(v.asLargestUInt()));
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.asLargestInt())));
}

inline uint32_t Magnitude(int32_t i) {
  return i < 0 ? 0u - static_cast<uint32_t>(i) : static_cast<uint32_t>(i);
}

inline size_t IntLength(int32_t i) {
  uint32_t m = Magnitude(i);
  size_t n = i < 0 ? 2 : 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

inline char* WriteInt(char* p, int32_t i, size_t length) {
  uint32_t m = Magnitude(i);
  char* q = p + length;
  do {
    *--q = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0);
  if (i < 0) *p = '-';
  return p + length;
}

// Builders never produce reals; a value read from elsewhere still gets a sound text.
inline int RealText(double d, char (&buffer)[32]) {
  return std::snprintf(buffer, sizeof buffer, "%.17g", d);
}

// One pass over the value into one buffer. Room is made before each piece for its worst case, so
// the buffer only grows (geometrically) when a message is larger than any before it on this
// thread; the first guess comes from the previous message.
class MessageWriter {
 public:
  explicit MessageWriter(std::string& out, size_t guess) : out_(out) {
    out_.resize(guess < 256 ? 256 : guess);
    begin_ = &out_[0];
    p_ = begin_;
    end_ = begin_ + out_.size();
  }

  void Value(const Json::Value& v) {
    const Json::ValueType type = v.type();
    switch (type) {
      case Json::nullValue:
        Raw("null", 4);
        return;
      case Json::booleanValue:
        if (v.asBool())
          Raw("true", 4);
        else
          Raw("false", 5);
        return;
      case Json::intValue:
      case Json::uintValue: {
        Room(11);
        const int32_t i = Int32Of(v, type);
        p_ = WriteInt(p_, i, IntLength(i));
        return;
      }
      case Json::realValue: {
        char buffer[32];
        const int n = RealText(v.asDouble(), buffer);
        if (n > 0) Raw(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
        return;
      }
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!v.getString(&begin, &end)) begin = end = "";
        String(begin, end);
        return;
      }
      case Json::arrayValue: {
        Room(2);
        *p_++ = '[';
        const Json::Value::const_iterator stop = v.end();
        bool first = true;
        for (Json::Value::const_iterator it = v.begin(); it != stop; ++it) {
          if (!first) Put(',');
          first = false;
          Value(*it);
        }
        Put(']');
        return;
      }
      case Json::objectValue: {
        Room(2);
        *p_++ = '{';
        // Counted rather than compared with end(), which is a call into the library per member.
        Json::Value::const_iterator it = v.begin();
        for (Json::ArrayIndex i = 0, n = v.size(); i < n; ++i, ++it) {
          if (i != 0) Put(',');
          const char* nameEnd = nullptr;
          const char* name = it.memberName(&nameEnd);
          String(name, nameEnd);
          Put(':');
          Value(*it);
        }
        Put('}');
        return;
      }
    }
  }

  void Finish() {
    Raw("\n", 1);
    out_.resize(static_cast<size_t>(p_ - begin_));
  }

 private:
  void Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) return;
    const size_t used = static_cast<size_t>(p_ - begin_);
    size_t size = out_.size() * 2;
    if (size < used + n) size = used + n;
    out_.resize(size);
    begin_ = &out_[0];
    p_ = begin_ + used;
    end_ = begin_ + size;
  }
  void Put(char c) {
    Room(1);
    *p_++ = c;
  }
  void Raw(const char* text, size_t n) {
    Room(n);
    std::memcpy(p_, text, n);
    p_ += n;
  }
  void String(const char* begin, const char* end) {
    const size_t n = static_cast<size_t>(end - begin);
    // Worst case: every byte becomes \u00XX.
    Room(n <= (SIZE_MAX - 2) / 6 ? 6 * n + 2 : SIZE_MAX);
    p_ = WriteEscaped(p_, begin, end);
  }

  std::string& out_;
  char* begin_;
  char* p_;
  char* end_;
};

inline Json::Value Int(int32_t i) { return Json::Value(static_cast<Json::Int>(i)); }

// Member names and message types are literals: the value refers to them instead of copying.
using Name = Json::StaticString;

// Json::Value keeps its own copy of a text, so a short one is converted on the stack and copied
// once, straight into the value.
Json::Value Text(const std::u16string& wide) {
  constexpr size_t kStackUnits = 256;
  if (wide.size() > kStackUnits) return Json::Value(WideToUtf8(wide));
  char buffer[3 * kStackUnits];
  const size_t n = WideToUtf8(wide.data(), wide.size(), buffer);
  return Json::Value(buffer, buffer + n);
}

Json::Value Message(const char* type) {
  Json::Value message(Json::objectValue);
  message[Name("type")] = Json::Value(Name(type));
  return message;
}

Json::Value TraitArray(const QelTraitList& traits) {
  Json::Value list(Json::arrayValue);
  for (const QelTrait& t : traits) {
    Json::Value trait(Json::objectValue);
    trait[Name("count")] = Int(t.count);
    trait[Name("level")] = Int(t.level);
    trait[Name("name")] = Text(t.name);
    list.append(std::move(trait));
  }
  return list;
}

Json::Value TextArray(const QelBenchList& texts) {
  Json::Value list(Json::arrayValue);
  for (const std::u16string& t : texts) list.append(Text(t));
  return list;
}

Json::Value UnitArray(const QelUnitList& units) {
  Json::Value list(Json::arrayValue);
  for (const QelUnit& u : units) {
    Json::Value unit(Json::objectValue);
    unit[Name("equips")] = TextArray(u.equips);
    unit[Name("level")] = Int(static_cast<int32_t>(u.level));
    unit[Name("location")] = Int(u.location);
    unit[Name("nameId")] = Text(u.nameId);
    unit[Name("slot")] = Int(u.slot);
    list.append(std::move(unit));
  }
  return list;
}

void SetStageMembers(Json::Value& object, int32_t roundNumber, int32_t roundIndex,
                     int32_t stageNumber, uint8_t state, uint8_t phase) {
  object[Name("phase")] = Int(phase);
  object[Name("roundIndex")] = Int(roundIndex);
  object[Name("roundNumber")] = Int(roundNumber);
  object[Name("stageNumber")] = Int(stageNumber);
  object[Name("state")] = Int(state);
}

Json::Value UpdateStageMessage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber,
                               uint8_t state, uint8_t phase) {
  Json::Value message = Message("updateStage");
  SetStageMembers(message, roundNumber, roundIndex, stageNumber, state, phase);
  return message;
}

Json::Value ActiveTraitsMessage(const QelTraitList& traits) {
  Json::Value message = Message("activeTraits");
  message[Name("traits")] = TraitArray(traits);
  return message;
}

Json::Value BenchItemsMessage(const QelBenchList& items) {
  Json::Value message = Message("benchItems");
  message[Name("items")] = TextArray(items);
  return message;
}

Json::Value ArmyUnitsMessage(const QelUnitList& units) {
  Json::Value message = Message("armyUnits");
  message[Name("units")] = UnitArray(units);
  return message;
}

}  // namespace

std::string WriteMessage(const Json::Value& message) {
  // Sized from the last message written on this thread: page messages of one kind follow each
  // other, so the buffer rarely has to grow.
  thread_local size_t lastSize = 0;
  std::string out;
  out.reserve(lastSize + lastSize / 4);
  WriteMessage(message, out);
  lastSize = out.size();
  return out;
}

void WriteMessage(const Json::Value& message, std::string& out) {
  MessageWriter writer(out, out.capacity());
  writer.Value(message);
  writer.Finish();
}

std::string BuildUpdateStage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber,
                             uint8_t state, uint8_t phase) {
  return WriteMessage(UpdateStageMessage(roundNumber, roundIndex, stageNumber, state, phase));
}

std::string BuildActiveTraits(const QelTraitList& traits) {
  return WriteMessage(ActiveTraitsMessage(traits));
}

std::string BuildBenchItems(const QelBenchList& items) {
  return WriteMessage(BenchItemsMessage(items));
}

std::string BuildArmyUnits(const QelUnitList& units) {
  return WriteMessage(ArmyUnitsMessage(units));
}

void BuildUpdateStage(int32_t roundNumber, int32_t roundIndex, int32_t stageNumber, uint8_t state,
                      uint8_t phase, std::string& out) {
  WriteMessage(UpdateStageMessage(roundNumber, roundIndex, stageNumber, state, phase), out);
}

void BuildActiveTraits(const QelTraitList& traits, std::string& out) {
  WriteMessage(ActiveTraitsMessage(traits), out);
}

void BuildBenchItems(const QelBenchList& items, std::string& out) {
  WriteMessage(BenchItemsMessage(items), out);
}

void BuildArmyUnits(const QelUnitList& units, std::string& out) {
  WriteMessage(ArmyUnitsMessage(units), out);
}

std::string BuildInit(const QelStage& stage, const QelTraitList& traits, const QelBenchList& bench,
                      const QelUnitList& units) {
  Json::Value message = Message("init");
  message[Name("armyUnits")] = UnitArray(units);
  message[Name("benchItems")] = TextArray(bench);
  if (stage.valid) {
    Json::Value stageObject(Json::objectValue);
    SetStageMembers(stageObject, stage.roundNumber, stage.roundIndex, stage.stageNumber,
                    stage.state, stage.phase);
    message[Name("stage")] = std::move(stageObject);
  }
  message[Name("traits")] = TraitArray(traits);
  return WriteMessage(message);
}

std::string BuildAddTeamResult(bool success, const std::u16string& teamId,
                               const std::u16string& teamName) {
  Json::Value message = Message("addTeamResult");
  message[Name("success")] = success;
  message[Name("teamId")] = Text(teamId);
  if (!teamName.empty()) message[Name("teamName")] = Text(teamName);
  return WriteMessage(message);
}

std::string BuildDeleteTeamResult(bool success, const std::u16string& teamId) {
  Json::Value message = Message("deleteTeamResult");
  message[Name("success")] = success;
  message[Name("teamId")] = Text(teamId);
  return WriteMessage(message);
}

std::string BuildLoginTicketResult(bool success, const std::string& ticket) {
  Json::Value message = Message("loginTicketResult");
  message[Name("success")] = success;
  // Length-aware: a ticket is bytes and may hold a NUL.
  message[Name("ticket")] = Json::Value(ticket.data(), ticket.data() + ticket.size());
  return WriteMessage(message);
}

std::string GetStringMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return std::string();
  const Json::Value* member = object.find(name, name + std::strlen(name));
  if (member == nullptr || !member->isString()) return std::string();
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!member->getString(&begin, &end)) return std::string();
  return std::string(begin, end);
}

bool ParsePageRequest(const std::string& text, PageRequest& request) {
  // Before the reader, which recurses once per level on whatever stack the caller has.
  if (!base::JsonNestingWithin(text.data(), text.data() + text.size())) return false;
  try {
    Json::Value root;
    Json::Reader reader;  // default features: comments allowed, any root, trailing text ignored
    if (!reader.parse(text, root, true) || !root.isObject()) return false;
    std::string type = GetStringMember(root, "type");
    if (type.empty()) return false;
    request.type = std::move(type);
    request.teamName = GetStringMember(root, "teamName");
    request.teamCode = GetStringMember(root, "teamCode");
    request.teamId = GetStringMember(root, "teamId");
    return true;
  } catch (const std::exception&) {
    // Nothing the reader throws may leave: a page message it cannot read is not a request.
    return false;
  }
}
