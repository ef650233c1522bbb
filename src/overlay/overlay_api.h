// The 18 exports of the overlay library, bound by name in this order.
#pragma once

#include <cstdint>

#include "platform/call_out.h"
#include "platform/module.h"

extern "C" {
using MvxWebMessageHandler = void (*)(intptr_t ignored, const char* message, void* context);
using MvxButtonEventHandler = void (*)(intptr_t ignored, int32_t event, void* context);
using MvxWebView2EnvHandler = void (*)(int32_t a, int32_t b, int32_t c, const char* text,
                                       void* context);

using PFN_MVX_Initialize = int32_t (*)(void* swapChain);
using PFN_MVX_Shutdown = void (*)();
using PFN_MVX_CreateView = int32_t (*)(const char16_t* url, int32_t x, int32_t y, int32_t width,
                                       int32_t height, int32_t visible);
using PFN_MVX_DestroyView = void (*)(int32_t viewId);
using PFN_MVX_SetViewRect = void (*)(int32_t id, int32_t x, int32_t y, int32_t width,
                                     int32_t height);
using PFN_MVX_SetBrowserFrameRate = void (*)(int32_t viewId, int32_t framesPerSecond);
using PFN_MVX_ShowView = void (*)(int32_t id, int32_t show);
using PFN_MVX_SetViewBackgroundColor = void (*)(int32_t viewId, uint32_t color);
using PFN_MVX_SetViewInputExclusive = void (*)(int32_t viewId, int32_t exclusive);
using PFN_MVX_SetFocusView = void (*)(int32_t viewId);
using PFN_MVX_ClearFocus = void (*)();
using PFN_MVX_SetWebMessageHandler = void (*)(MvxWebMessageHandler handler, void* context);
using PFN_MVX_PostMessageToView = int32_t (*)(int32_t viewId, const char* text);
using PFN_MVX_CreateButton = int32_t (*)(int32_t x, int32_t y, int32_t width, int32_t height,
                                         const char16_t* normalImage, const char16_t* hoverImage,
                                         const char16_t* clickedImage, int32_t reserved);
using PFN_MVX_SetButtonEventHandler = void (*)(MvxButtonEventHandler handler, void* context);
using PFN_MVX_SetViewZOrder = void (*)(int32_t id, int32_t z);
using PFN_MVX_SetReportContext = void (*)(const char* runId, int32_t a, int32_t b, int32_t c,
                                          int32_t d);
using PFN_MVX_SetWebView2EnvHandler = void (*)(MvxWebView2EnvHandler handler, void* context);
}

// The bound exports; a missing one stays null. Only Initialize, Shutdown and CreateView are
// required. Every call of an export is a call out of the module (platform/call_out.h): a thread
// that a stop gave up on while it was inside the library never comes back into the module.
struct OverlayApi {
  platform::ForeignFunction<PFN_MVX_Initialize> Initialize;
  platform::ForeignFunction<PFN_MVX_Shutdown> Shutdown;
  platform::ForeignFunction<PFN_MVX_CreateView> CreateView;
  platform::ForeignFunction<PFN_MVX_DestroyView> DestroyView;
  platform::ForeignFunction<PFN_MVX_SetViewRect> SetViewRect;
  platform::ForeignFunction<PFN_MVX_SetBrowserFrameRate> SetBrowserFrameRate;
  platform::ForeignFunction<PFN_MVX_ShowView> ShowView;
  platform::ForeignFunction<PFN_MVX_SetViewBackgroundColor> SetViewBackgroundColor;
  platform::ForeignFunction<PFN_MVX_SetViewInputExclusive> SetViewInputExclusive;
  platform::ForeignFunction<PFN_MVX_SetFocusView> SetFocusView;
  platform::ForeignFunction<PFN_MVX_ClearFocus> ClearFocus;
  platform::ForeignFunction<PFN_MVX_SetWebMessageHandler> SetWebMessageHandler;
  platform::ForeignFunction<PFN_MVX_PostMessageToView> PostMessageToView;
  platform::ForeignFunction<PFN_MVX_CreateButton> CreateButton;
  platform::ForeignFunction<PFN_MVX_SetButtonEventHandler> SetButtonEventHandler;
  platform::ForeignFunction<PFN_MVX_SetViewZOrder> SetViewZOrder;
  platform::ForeignFunction<PFN_MVX_SetReportContext> SetReportContext;
  platform::ForeignFunction<PFN_MVX_SetWebView2EnvHandler> SetWebView2EnvHandler;
};

// Export names in binding order.
extern const char* const kOverlayExportNames[18];

// Looks up every export of `library` by name, in the order above; a missing one stays null (the
// last error then says 127). All null for a null library.
OverlayApi BindOverlayApi(platform::ModuleHandle library);
