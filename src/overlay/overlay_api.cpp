/*
 * Resolves the overlay library's exports by name into an OverlayApi. The name table and the list
 * of binds run in step, so position alone ties a name to its slot.
 */
#include "overlay/overlay_api.h"

// Reorder or insert here only together with BindOverlayApi; a mismatch still compiles but puts a
// function behind the wrong signature.
const char* const kOverlayExportNames[18] = {
    "MVX_Initialize",         "MVX_Shutdown",
    "MVX_CreateView",         "MVX_DestroyView",
    "MVX_SetViewRect",        "MVX_SetBrowserFrameRate",
    "MVX_ShowView",           "MVX_SetViewBackgroundColor",
    "MVX_SetViewInputExclusive", "MVX_SetFocusView",
    "MVX_ClearFocus",         "MVX_SetWebMessageHandler",
    "MVX_PostMessageToView",  "MVX_CreateButton",
    "MVX_SetButtonEventHandler", "MVX_SetViewZOrder",
    "MVX_SetReportContext",   "MVX_SetWebView2EnvHandler",
};

namespace {

// The cast trusts the slot's declared type, since GetProcAddress knows nothing of parameters.
template <typename Fn>
void Bind(platform::ModuleHandle library, int index, Fn& slot) {
  slot = Fn(reinterpret_cast<typename Fn::Pointer>(
      platform::GetProcAddress(library, kOverlayExportNames[index])));
}

}  // namespace

OverlayApi BindOverlayApi(platform::ModuleHandle library) {
  OverlayApi api;
  if (library == nullptr) return api;
  // The index advances even when an export is missing, so later slots keep their names; index 3,
  // for example, is MVX_DestroyView.
  int i = 0;
  Bind(library, i++, api.Initialize);
  Bind(library, i++, api.Shutdown);
  Bind(library, i++, api.CreateView);
  Bind(library, i++, api.DestroyView);
  Bind(library, i++, api.SetViewRect);
  Bind(library, i++, api.SetBrowserFrameRate);
  Bind(library, i++, api.ShowView);
  Bind(library, i++, api.SetViewBackgroundColor);
  Bind(library, i++, api.SetViewInputExclusive);
  Bind(library, i++, api.SetFocusView);
  Bind(library, i++, api.ClearFocus);
  Bind(library, i++, api.SetWebMessageHandler);
  Bind(library, i++, api.PostMessageToView);
  Bind(library, i++, api.CreateButton);
  Bind(library, i++, api.SetButtonEventHandler);
  Bind(library, i++, api.SetViewZOrder);
  Bind(library, i++, api.SetReportContext);
  Bind(library, i++, api.SetWebView2EnvHandler);
  return api;
}
