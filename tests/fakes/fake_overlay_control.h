// The test overlay library's record of calls and its control exports, as tests see them.
//
// The library (fake_overlay.cpp) carries the 18 MVX_ exports and records every call with its
// arguments and the calling thread. Tests reach its control exports through FakeOverlayControl,
// which loads the very file the bridge loads (same path, so the same loaded instance). All
// control functions may be called from any thread; the Fire/Post ones run the registered handler
// on a thread of the library's own and return after it finished.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/module.h"

extern "C" {
// One recorded call. Texts are cut to fit.
struct FakeOverlayCall {
  char name[40];          // e.g. "MVX_ShowView"
  int32_t args[8];        // integer arguments in order
  char text[512];         // narrow text argument (message, run id, env text); "" for null
  char16_t wideText[512]; // wide text argument (URL, normal image path)
  int32_t textIsNull;     // the narrow text argument was null
  int32_t result;         // what the call returned (0 for void calls)
  uint32_t threadId;      // platform::GetCurrentThreadId of the caller
  int32_t failed;         // made to fail by FailCall or FailExport: no effect, failure result
};
// Receives what MVX_PostMessageToView is given instead of the record (floods of messages).
typedef void (*FakeOverlayPostObserver)(int32_t viewId, const char* text, void* context);
}

class FakeOverlayControl {
 public:
  // Loads the library at `path` (the install folder's "MorvikOverlay.dll"); keeps it loaded.
  explicit FakeOverlayControl(const std::u16string& path);
  ~FakeOverlayControl();
  FakeOverlayControl(const FakeOverlayControl&) = delete;
  FakeOverlayControl& operator=(const FakeOverlayControl&) = delete;

  bool loaded() const { return module_ != nullptr; }
  void Reset();
  std::vector<FakeOverlayCall> Calls() const;
  // Calls of one export only.
  std::vector<FakeOverlayCall> Calls(const std::string& name) const;
  size_t CallCount() const;
  // Polls, with a generous real-time deadline, until pred holds for the recorded calls.
  bool WaitForCalls(const std::function<bool(const std::vector<FakeOverlayCall>&)>& pred) const;

  // Runs the registered page-message handler with `text`; false when none is registered.
  bool PostPageMessage(const std::string& text);
  bool FireButtonEvent(int32_t event);
  bool FireEnvEvent(int32_t a, int32_t b, int32_t c, const char* text);
  // While error != 0, MVX_Initialize / MVX_CreateView set it as the last error and return 0.
  void FailInitialize(uint32_t error);
  void FailCreateView(uint32_t error);
  // MVX_PostMessageToView records nothing (benchmarks).
  void SetPostNoOp(bool noOp);
  // While on, MVX_ShowView waits until it is turned off again (a worker stuck in the library).
  void BlockShowView(bool block);
  // Calls that are inside MVX_ShowView right now.
  int32_t BlockedShowViews() const;
  // While on, MVX_Initialize waits until it is turned off again (a slow start of the library);
  // then it answers as FailInitialize says.
  void BlockInitialize(bool block);
  int32_t BlockedInitializes() const;
  // While on, MVX_Shutdown waits until it is turned off again (a library whose shutdown hangs).
  void BlockShutdown(bool block);
  int32_t BlockedShutdowns() const;
  // While on, MVX_CreateView waits until it is turned off again (a view that takes its time).
  void BlockCreateView(bool block);
  int32_t BlockedCreateViews() const;
  // The next MVX_CreateView that succeeds runs the page-message handler with `text` before it
  // returns: on the calling thread, or on a thread of the library's own that it waits for.
  void PostDuringCreateView(const std::string& text, bool onOwnThread);
  // While on, MVX_Initialize starts a thread of the library's own, and MVX_Shutdown stops it and
  // waits for it to end, as a library that ends its threads in Shutdown does. On Windows that
  // wait cannot end while an unloading host holds the loader lock.
  void RunOwnThread(bool run);
  // Whether MVX_Initialize was called and MVX_Shutdown not since.
  bool Initialized() const;

  // Fault injection. The nth MVX_ call from now (1 = the next one; 0 = none) fails; every call
  // of the export `name` fails while it is set ("" = none). A failing call sets `error` as the
  // last error, has no effect (a handler is not registered, a view is not shown or created) and
  // returns 0 when it returns a value; it is recorded with `failed` set.
  void FailCall(int32_t nth, uint32_t error = 1450);
  void FailExport(const std::string& name, uint32_t error = 1450);
  // While set, MVX_PostMessageToView hands its text to `observer` (on the posting thread) instead
  // of recording it; null goes back to recording.
  void SetPostObserver(FakeOverlayPostObserver observer, void* context);
  // Runs the page-message handler for each text in order, all on one thread of the library's own;
  // false when no handler is registered.
  bool PostPageMessages(const std::vector<std::string>& texts);
  // The same on a thread of the library's whose stack is stackBytes (a reservation on Windows):
  // a library's callback threads may be as small as it likes.
  bool PostPageMessagesOnStack(const std::vector<std::string>& texts, uint32_t stackBytes);

 private:
  template <typename Fn>
  Fn Get(const char* name) const {
    return reinterpret_cast<Fn>(platform::GetProcAddress(module_, name));
  }
  platform::ModuleHandle module_ = nullptr;
};

// Narrow copy of ASCII wide text (paths, URLs in tests).
std::string Narrow(const std::u16string& text);
std::u16string Widen(const std::string& text);
