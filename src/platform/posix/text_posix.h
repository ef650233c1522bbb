// UTF-16 <-> UTF-8 for paths and names handed to the system. Unpaired surrogates become U+FFFD;
// invalid UTF-8 bytes become U+FFFD each. Callable from any thread.
#pragma once

#include <string>

namespace platform {
namespace posix {

std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

}  // namespace posix
}  // namespace platform
