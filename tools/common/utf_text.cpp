#include "common/utf_text.h"

#include "platform/posix/text_posix.h"

// The tools run on POSIX only; the platform layer's conversion for system paths and names is the
// standard lossless one they need.
namespace qeltools {

std::u16string Utf8ToUtf16(const std::string& text) { return platform::posix::FromUtf8(text); }

std::string Utf16ToUtf8(const std::u16string& text) { return platform::posix::ToUtf8(text); }

}  // namespace qeltools
