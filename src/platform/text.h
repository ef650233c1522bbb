// The standard conversion between UTF-16 and UTF-8, for text that meets the system or a person:
// paths, file and process names, the tools' consoles and scripts. Page messages and reports use
// the protocol's own per-unit rule instead (core/text_conversion.h). Stateless; callable from
// any thread.
#pragma once

#include <string>

namespace platform {

// Surrogate pairs become one four-byte sequence; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(const std::u16string& text);
// A character beyond U+FFFF becomes a surrogate pair. A byte that does not begin a well-formed
// sequence (overlong, a surrogate, beyond U+10FFFF, cut short) becomes U+FFFD and only that byte
// is consumed.
std::u16string FromUtf8(const std::string& text);
// True when a surrogate of `text` has no partner, so that ToUtf8 could not keep it.
bool HasUnpairedSurrogate(const std::u16string& text);
// UTF-8 whose surrogates were encoded one unit at a time, as page messages encode them, made
// standard for a reader that accepts only well-formed text (a browser's WebSocket): two encoded
// halves that pair become one four-byte sequence, a lone half U+FFFD, and any other byte that
// begins no well-formed sequence U+FFFD as in FromUtf8.
std::string PairEncodedSurrogates(const std::string& text);

}  // namespace platform
