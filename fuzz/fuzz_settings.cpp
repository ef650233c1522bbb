// The settings reader on arbitrary file contents, read the way the overlay reads it: never
// crashes, a key's value does not depend on the default passed (unless the key is missing or
// not a number, when the default comes back), section and key names ignore letter case, and the
// page address always starts with one of the three origins.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"
#include "platform/file.h"

namespace {
std::string SettingsPath() {
  static const std::string path = [] {
    char name[] = "/tmp/qel-fuzz-settings-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    // The overlay's own readers find the file through the variable, as in a test install.
    setenv("QEL_SETTINGS_FILE", name, 1);
    return std::string(name);
  }();
  return path;
}

bool StartsWith(const std::u16string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (i >= text.size() || text[i] != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = SettingsPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const std::u16string widePath(path.begin(), path.end());
  for (const char16_t* key : {u"WebMode", u"OverlayRecreateOnResize"}) {
    const int withZero = platform::GetPrivateProfileInt(u"Quiren", key, 0, widePath);
    // A default that no file can produce tells a missing key from a present one.
    const int withMarker = platform::GetPrivateProfileInt(u"Quiren", key, -12345, widePath);
    if (withZero != withMarker && !(withZero == 0 && withMarker == -12345)) std::abort();
    std::u16string lowerKey(key);
    for (char16_t& c : lowerKey) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (platform::GetPrivateProfileInt(u"qUIREN", lowerKey, 0, widePath) != withZero) {
      std::abort();
    }
  }

  const int32_t webMode = ReadWebMode();
  if (webMode != platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 0, widePath)) std::abort();
  ReadRecreateOnResize();
  const std::u16string url = BuildPageUrl(1090);
  const char* origin = webMode == 1   ? QEL_PAGE_ORIGIN_QA
                       : webMode == 2 ? QEL_PAGE_ORIGIN_TEST
                                      : QEL_PAGE_ORIGIN_PRODUCTION;
  if (!StartsWith(url, origin)) std::abort();
  if (url.size() < 4 || url.compare(url.size() - 4, 4, u"1090") != 0) std::abort();
  return 0;
}
