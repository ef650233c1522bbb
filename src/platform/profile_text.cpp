// The settings file's text read by the system's INI rules (platform/file.h). Everything here
// works on the at most 64 KiB that the file rule lets through, in one pass, without recursion.
#include <cstdint>
#include <string>

#include "platform/file.h"

namespace platform {

namespace {

// The value is read from a buffer of 30 units, its terminator included.
constexpr size_t kValueUnits = 29;
// Past the byte order mark only ASCII matters; any other character stands for itself as one
// unit that is neither a blank nor a letter, a digit or a sign.
constexpr char16_t kOther = 0xFFFD;

std::u16string Decode(const std::string& text) {
  std::u16string units;
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const bool littleMark = text.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
  const bool bigMark = text.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
  if (littleMark || bigMark) {
    units.reserve(text.size() / 2);
    for (size_t i = 2; i + 1 < text.size(); i += 2) {
      units.push_back(littleMark ? static_cast<char16_t>(byte(i) | (byte(i + 1) << 8))
                             : static_cast<char16_t>((byte(i) << 8) | byte(i + 1)));
    }
    return units;
  }
  size_t start = 0;
  if (text.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) start = 3;
  units.reserve(text.size() - start);
  for (size_t i = start; i < text.size(); ++i) {
    units.push_back(byte(i) < 0x80 ? static_cast<char16_t>(byte(i)) : kOther);
  }
  return units;
}

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f' || c == u'\r' || c == u'\n' ||
         c == 0x1A;
}

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// [begin, end) of `line` without blanks at either end.
void Trim(const std::u16string& line, size_t& begin, size_t& end) {
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
}

// A name as the system keeps it: up to a NUL.
std::u16string CName(const std::u16string& line, size_t begin, size_t end) {
  std::u16string name = line.substr(begin, end - begin);
  const size_t nul = name.find(u'\0');
  if (nul != std::u16string::npos) name.resize(nul);
  return name;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int Digit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  return -1;
}

// The number a value gives; the default when nothing of it is left.
int ParseValue(std::u16string value, int defaultValue) {
  if (value.size() > 1 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0]) {
    value.erase(0, 1);
    // The closing quote goes only when it is among the characters that count.
    if (value.size() <= kValueUnits) value.pop_back();
  }
  if (value.size() > kValueUnits) value.resize(kValueUnits);
  if (value.empty()) return defaultValue;
  size_t i = 0;
  while (i < value.size() && value[i] <= u' ') ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == u'+' || value[i] == u'-')) {
    negative = value[i] == u'-';
    ++i;
  }
  uint32_t base = 10;
  if (i + 1 < value.size() && value[i] == u'0') {
    const char16_t prefix = value[i + 1];
    if (prefix == u'x') base = 16;
    if (prefix == u'o') base = 8;
    if (prefix == u'b') base = 2;
    if (base != 10) i += 2;
  }
  uint32_t total = 0;
  for (; i < value.size(); ++i) {
    const int digit = Digit(value[i]);
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) break;
    total = total * base + static_cast<uint32_t>(digit);
  }
  if (negative) total = 0u - total;
  return static_cast<int>(total);
}

}  // namespace

int ProfileIntFromText(const std::string& text, const std::u16string& section,
                       const std::u16string& key, int defaultValue) {
  if (section.empty() || key.empty()) return defaultValue;
  const std::u16string units = Decode(text);
  // 0: before the section, 1: in its first occurrence, 2: past it.
  int state = 0;
  size_t next = 0;
  while (next < units.size() && state < 2) {
    size_t begin = next;
    size_t end = units.find_first_of(u"\r\n", begin);
    if (end == std::u16string::npos) end = units.size();
    next = end + 1;
    Trim(units, begin, end);
    if (begin == end) continue;
    if (units[begin] == u'[') {
      const size_t close = units.rfind(u']', end - 1);
      if (close != std::u16string::npos && close > begin) {
        size_t nameBegin = begin + 1;
        size_t nameEnd = close;
        Trim(units, nameBegin, nameEnd);
        const bool wanted = SameName(CName(units, nameBegin, nameEnd), section);
        if (state == 1) state = 2;
        else if (wanted) state = 1;
        continue;
      }
      // Without a ']' the line is read as a key like any other.
    }
    if (state != 1) continue;
    const size_t equals = units.find(u'=', begin);
    size_t nameEnd = (equals != std::u16string::npos && equals < end) ? equals : end;
    size_t nameBegin = begin;
    Trim(units, nameBegin, nameEnd);
    if (!SameName(CName(units, nameBegin, nameEnd), key)) continue;
    if (equals == std::u16string::npos || equals >= end) return defaultValue;
    size_t valueBegin = equals + 1;
    size_t valueEnd = end;
    Trim(units, valueBegin, valueEnd);
    return ParseValue(CName(units, valueBegin, valueEnd), defaultValue);
  }
  return defaultValue;
}

}  // namespace platform
