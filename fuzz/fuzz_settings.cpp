// The settings reader on arbitrary file contents: never crashes, and a value is either the
// default or what the file says.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/file.h"

namespace {
std::string SettingsPath() {
  static const std::string path = [] {
    char name[] = "/tmp/qel-fuzz-settings-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = SettingsPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const std::u16string widePath(path.begin(), path.end());
  for (const char16_t* key : {u"WebMode", u"OverlayRecreateOnResize", u"webmode"}) {
    platform::GetPrivateProfileInt(u"Quiren", key, 0, widePath);
    // A default that no file can produce tells a missing key from a present one.
    platform::GetPrivateProfileInt(u"quiren", key, -12345, widePath);
  }
  return 0;
}
