// The only conversions between the host's 16-bit wide text and the UTF-8 of page messages and
// reports. Not the standard rule of platform/text.h: the protocol encodes and decodes each 16-bit
// unit on its own, so every unit survives the round trip, paired or not. Stateless; callable from
// any thread, also concurrently.
#pragma once

#include <cstddef>
#include <string>

// Each 16-bit unit is encoded on its own in one to three bytes; surrogates are not combined, so
// a character beyond U+FFFF (two units) becomes two three-byte sequences.
std::string WideToUtf8(const std::u16string& wide);
// The same encoding of `length` units into `out`, which must have room for 3 * length bytes;
// returns the number of bytes written. For callers that keep the text in a buffer of their own.
size_t WideToUtf8(const char16_t* wide, size_t length, char* out);

// Each UTF-8 sequence yields exactly one 16-bit unit; for four- to six-byte sequences that is
// the low 16 bits of the code point. Continuation bytes are not checked, only their low six bits
// are used. Malformed input never makes the decoder read past the end of the text:
// - a byte 0x80..0xBF where a sequence should begin becomes U+FFFD and one byte is consumed;
// - a lead byte whose sequence would run past the end becomes one U+FFFD and ends the text.
std::u16string Utf8ToWide(const std::string& utf8);

constexpr char16_t kReplacementUnit = 0xFFFD;
