// The 18 exports of the overlay library. No exception may leave them.
#include "browser_overlay/browser_overlay.h"

// C linkage keeps the names unmangled for lookup by name, and default visibility exports them even
// in a build that hides symbols by default.
#define MVX_EXPORT extern "C" __attribute__((visibility("default")))

using qeltools::BrowserOverlay;

namespace {
// The type of failure comes from what f returns and is not deduced from the argument, so a plain 0
// or -1 converts to the export's result type. catch (...) also stops exceptions not derived from
// std::exception, which must not unwind into a caller across the C interface.
template <typename F>
auto Guard(F f, decltype(f()) failure) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return failure;
  }
}
// The caller gets no sign of a failure here; the work f had done before the exception stays done.
template <typename F>
void GuardVoid(F f) {
  try {
    f();
  } catch (...) {
  }
}
}  // namespace

MVX_EXPORT int32_t MVX_Initialize(void* swapChain) {
  // Instance() is called inside the lambda, so an exception from creating the object on first use
  // is caught as well. The other exports follow the same pattern.
  return Guard([&] { return BrowserOverlay::Instance().Initialize(swapChain); }, 0);
}
MVX_EXPORT void MVX_Shutdown() {
  GuardVoid([] { BrowserOverlay::Instance().Shutdown(); });
}
MVX_EXPORT int32_t MVX_CreateView(const char16_t* url, int32_t x, int32_t y, int32_t width,
                                  int32_t height, int32_t visible) {
  return Guard(
      [&] { return BrowserOverlay::Instance().CreateView(url, x, y, width, height, visible); },
      0);
}
MVX_EXPORT void MVX_DestroyView(int32_t viewId) {
  GuardVoid([&] { BrowserOverlay::Instance().DestroyView(viewId); });
}
MVX_EXPORT void MVX_SetViewRect(int32_t id, int32_t x, int32_t y, int32_t width,
                                int32_t height) {
  GuardVoid([&] { BrowserOverlay::Instance().SetViewRect(id, x, y, width, height); });
}
MVX_EXPORT void MVX_SetBrowserFrameRate(int32_t viewId, int32_t fps) {
  GuardVoid([&] { BrowserOverlay::Instance().SetFrameRate(viewId, fps); });
}
MVX_EXPORT void MVX_ShowView(int32_t id, int32_t show) {
  GuardVoid([&] { BrowserOverlay::Instance().ShowView(id, show); });
}
// Empty, but still exported, so that a caller looking up this name finds it; the arguments are
// ignored.
MVX_EXPORT void MVX_SetViewBackgroundColor(int32_t, uint32_t) {}
MVX_EXPORT void MVX_SetViewInputExclusive(int32_t, int32_t) {}
MVX_EXPORT void MVX_SetFocusView(int32_t viewId) {
  GuardVoid([&] { BrowserOverlay::Instance().SetFocus(viewId); });
}
MVX_EXPORT void MVX_ClearFocus() {}
MVX_EXPORT void MVX_SetWebMessageHandler(MvxWebMessageHandler handler, void* context) {
  GuardVoid([&] { BrowserOverlay::Instance().SetWebMessageHandler(handler, context); });
}
MVX_EXPORT int32_t MVX_PostMessageToView(int32_t viewId, const char* text) {
  return Guard([&] { return BrowserOverlay::Instance().PostMessageToView(viewId, text); }, 0);
}
// The last argument is accepted to keep the signature and is not passed on.
MVX_EXPORT int32_t MVX_CreateButton(int32_t x, int32_t y, int32_t width, int32_t height,
                                    const char16_t* normal, const char16_t* hover,
                                    const char16_t* clicked, int32_t) {
  return Guard(
      [&] {
        return BrowserOverlay::Instance().CreateButton(x, y, width, height, normal, hover,
                                                       clicked);
      },
      0);
}
MVX_EXPORT void MVX_SetButtonEventHandler(MvxButtonEventHandler handler, void* context) {
  GuardVoid([&] { BrowserOverlay::Instance().SetButtonEventHandler(handler, context); });
}
MVX_EXPORT void MVX_SetViewZOrder(int32_t id, int32_t z) {
  GuardVoid([&] { BrowserOverlay::Instance().SetZOrder(id, z); });
}
// Only runId is used; the four integers are dropped.
MVX_EXPORT void MVX_SetReportContext(const char* runId, int32_t, int32_t, int32_t, int32_t) {
  GuardVoid([&] { BrowserOverlay::Instance().SetReportContext(runId); });
}
MVX_EXPORT void MVX_SetWebView2EnvHandler(MvxWebView2EnvHandler handler, void* context) {
  GuardVoid([&] { BrowserOverlay::Instance().SetWebView2EnvHandler(handler, context); });
}

// Not part of the overlay interface: the port actually bound, for tests that let the system
// choose one (QEL_BROWSER_OVERLAY_PORT=0), and this run's access token, copied with its NUL into
// `out` when it fits (the result is its length, or -1).
MVX_EXPORT int32_t QelBrowserOverlayPort() {
  return Guard([] { return static_cast<int32_t>(BrowserOverlay::Instance().Port()); }, 0);
}
MVX_EXPORT int32_t QelBrowserOverlayToken(char* out, int32_t size) {
  return Guard(
      [&] {
        const std::string token = BrowserOverlay::Instance().Token();
        // The token is 24 random bytes as 48 hex digits, so size must be at least 49 to hold the
        // NUL. The negative check comes before the cast, which would turn -1 into a huge size. On
        // -1 the buffer is untouched. With the server stopped the token is empty, and a buffer of
        // one byte or more receives "" with result 0.
        if (out == nullptr || size < 0 || token.size() >= static_cast<size_t>(size)) return -1;
        token.copy(out, token.size());
        // std::string::copy writes no terminator, so it is added here.
        out[token.size()] = '\0';
        return static_cast<int32_t>(token.size());
      },
      -1);
}
