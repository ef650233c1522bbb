// Lossless UTF-8 <-> UTF-16 conversion for the developer tools. The plug-in's own conversions
// are deliberately lossy (unpaired units, no surrogate pairs); the tools build host text the way
// a real host would, so they need the standard forms. Stateless; callable from any thread.
#pragma once

#include <string>

namespace qeltools {

// Invalid UTF-8 sequences become U+FFFD; characters beyond U+FFFF become surrogate pairs.
std::u16string Utf8ToUtf16(const std::string& text);
// Paired surrogates are combined; an unpaired one becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace qeltools
