// The test overlay library: the MVX_ exports of the overlay library, recording every call, with
// control exports for tests (see fake_overlay_control.h). Build variants leave out chosen exports:
//   QEL_FAKE_NO_SHOW_VIEW      no MVX_ShowView
//   QEL_FAKE_NO_SET_VIEW_RECT  no MVX_SetViewRect
//   QEL_FAKE_NO_BUTTON         no MVX_CreateButton, MVX_SetViewZOrder, MVX_DestroyView
//   QEL_FAKE_NO_CREATE_VIEW    no MVX_CreateView (a required export)
//   QEL_FAKE_UNLOADABLE        all exports, and it goes when its last user frees it (the others
//                              stay loaded for good once loaded)
//
// With QEL_FAKE_OVERLAY_LOG naming a file, every MVX_ call appends its name to that file as it
// begins, so the file keeps the order in which calls began even for calls that never end; the
// unloadable build adds "load" and "unload" lines. QEL_FAKE_OVERLAY_BLOCK=MVX_Initialize,
// MVX_ShowView or MVX_Shutdown makes that export block from the start, as BlockInitialize,
// BlockShowView or BlockShutdown do; "MVX_Initialize,MVX_Shutdown" blocks both.
// With QEL_FAKE_OVERLAY_GATE naming a folder, the unloadable build's load (its constructor or
// DllMain, under the loader's lock) creates "entered" there and waits until "release" exists.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_overlay_control.h"
#include "overlay/overlay_api.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "support/wait.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#include <pthread.h>
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// A handler that an MVX_Set*Handler export registered, and the context it is called with.
template <typename Handler>
struct Registered {
  Handler handler = nullptr;
  void* context = nullptr;
};

struct State {
  std::mutex lock;
  std::vector<FakeOverlayCall> calls;
  Registered<MvxWebMessageHandler> web;
  Registered<MvxButtonEventHandler> button;
  Registered<MvxWebView2EnvHandler> env;
  uint32_t failInitialize = 0;
  uint32_t failCreateView = 0;
  bool postNoOp = false;
  std::atomic<bool> blockShow{false};
  std::atomic<int32_t> blockedShows{0};
  std::atomic<bool> blockInitialize{false};
  std::atomic<int32_t> blockedInitializes{0};
  std::atomic<bool> blockShutdown{false};
  std::atomic<int32_t> blockedShutdowns{0};
  std::atomic<bool> blockCreateView{false};
  std::atomic<int32_t> blockedCreateViews{0};
  // A page message that the next successful MVX_CreateView delivers before it returns, on the
  // creating thread or on a thread of the library's own that it waits for.
  std::string messageDuringCreate;
  bool messageDuringCreateOnOwnThread = false;
  bool initialized = false;
  int32_t nextId = 1;
  // Fault injection: the failNth-th MVX_ call counted from FakeOverlay_FailCall fails (0: none);
  // every call of failExport fails while it is set.
  int64_t callsSinceFailSet = 0;
  int64_t failNth = 0;
  uint32_t failNthError = 0;
  std::string failExport;
  uint32_t failExportError = 0;
  FakeOverlayPostObserver postObserver = nullptr;
  void* postObserverContext = nullptr;
  std::mutex observerLock;  // held over a call of the post observer
  // While set, MVX_Initialize starts a thread of the library's own that runs until MVX_Shutdown,
  // which tells it to stop and waits for it to end.
  bool ownThread = false;
  bool ownThreadStop = false;
  std::condition_variable ownThreadWake;
};

// Set by Fails for the call in progress on this thread; Record stores it with the call.
// Initial-exec on ELF: the library is loaded at run time, and ThreadSanitizer's handling of the
// dynamic TLS lookup of such a library aborts with a bogus range once threads come and go.
#if defined(_WIN32)
thread_local bool t_callFailed = false;
#else
__attribute__((tls_model("initial-exec"))) thread_local bool t_callFailed = false;
#endif

State* NewState() {
#if defined(_WIN32) && !defined(QEL_FAKE_UNLOADABLE)
  // Never unloaded once in use, as the POSIX build links it -z nodelete: its record and handler
  // threads outlive a bridge's FreeLibrary.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&NewState), &self);
#endif
  State* state = new State;
  if (const char* block = std::getenv("QEL_FAKE_OVERLAY_BLOCK")) {
    const std::string names = std::string(",") + block + ",";
    state->blockInitialize = names.find(",MVX_Initialize,") != std::string::npos;
    state->blockShow = names.find(",MVX_ShowView,") != std::string::npos;
    state->blockShutdown = names.find(",MVX_Shutdown,") != std::string::npos;
  }
  return state;
}

// Never freed: a thread that a stop gave up on may still be inside the library at exit. (The
// unloadable build frees it on its way out: whoever unloads it is done with it.)
State* g_state = nullptr;
std::once_flag g_stateOnce;
State& S() {
  std::call_once(g_stateOnce, [] { g_state = NewState(); });
  return *g_state;
}
// Made while the library loads, so that no MVX_ call asks the loader (to pin the library): a
// host unloading the plug-in holds the loader's lock while the plug-in's start thread may be in
// MVX_Initialize.
[[maybe_unused]] const bool kStateMade = (S(), true);

void AppendToLog(const char* line) {
  const char* path = std::getenv("QEL_FAKE_OVERLAY_LOG");
  if (path == nullptr || path[0] == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line);
    std::fclose(file);
  }
}

// Waits, holding no lock, while `block` is set: a thread that is terminated in here leaves
// nothing taken.
void WaitWhileBlocked(const std::atomic<bool>& block, std::atomic<int32_t>& inside) {
  ++inside;
  while (block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --inside;
}

#if defined(QEL_FAKE_UNLOADABLE)
// The load waits at the gate while the loader holds its lock; at most a minute, so that a test
// that never opens the gate does not hang the loader for good.
void PassLoadGate() {
  const char* gate = std::getenv("QEL_FAKE_OVERLAY_GATE");
  if (gate == nullptr || gate[0] == '\0') return;
  const std::filesystem::path folder(gate);
  std::FILE* entered = std::fopen((folder / "entered").string().c_str(), "w");
  if (entered != nullptr) std::fclose(entered);
  WaitUntil(
      [&folder] {
        std::error_code error;
        return std::filesystem::exists(folder / "release", error);
      },
      std::chrono::minutes(1), std::chrono::milliseconds(1));
}

void OnLoad() {
  AppendToLog("load");
  PassLoadGate();
}

void OnUnload() {
  AppendToLog("unload");
  delete g_state;
  g_state = nullptr;
}

#if defined(_WIN32)
}  // namespace
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) OnLoad();
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) OnUnload();
  return TRUE;
}
namespace {
#else
__attribute__((constructor)) void Loaded() { OnLoad(); }
__attribute__((destructor)) void Unloading() { OnUnload(); }
#endif
#endif

int32_t NextId() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().nextId++;
}

// Counts this MVX_ call and tells whether it is to fail; the failing call sets `error` as the last
// error, has no effect and returns the export's failure value (0 or nothing).
bool Fails(const char* name) {
  AppendToLog(name);
  uint32_t error = 0;
  bool fail = false;
  {
    std::lock_guard<std::mutex> guard(S().lock);
    ++S().callsSinceFailSet;
    if (S().failNth != 0 && S().callsSinceFailSet == S().failNth) {
      fail = true;
      error = S().failNthError;
    } else if (!S().failExport.empty() && S().failExport == name) {
      fail = true;
      error = S().failExportError;
    }
  }
  t_callFailed = fail;
  if (fail) platform::SetLastError(error);
  return fail;
}

void Record(const char* name, std::initializer_list<int32_t> args, const char* text = nullptr,
            const char16_t* wide = nullptr, int32_t result = 0) {
  FakeOverlayCall call{};
  call.failed = t_callFailed ? 1 : 0;
  t_callFailed = false;
  std::strncpy(call.name, name, sizeof call.name - 1);
  size_t i = 0;
  for (int32_t a : args) {
    if (i < 8) call.args[i++] = a;
  }
  call.textIsNull = text == nullptr ? 1 : 0;
  if (text != nullptr) std::strncpy(call.text, text, sizeof call.text - 1);
  if (wide != nullptr) {
    for (size_t k = 0; k + 1 < 512 && wide[k] != 0; ++k) call.wideText[k] = wide[k];
  }
  call.result = result;
  call.threadId = platform::GetCurrentThreadId();
  std::lock_guard<std::mutex> guard(S().lock);
  S().calls.push_back(call);
}

// An export whose only effect is its record (a failing one is recorded as failed).
void RecordPlainCall(const char* name, std::initializer_list<int32_t> args) {
  Fails(name);
  Record(name, args);
}

template <typename Fn>
void OnOwnThread(Fn fn) {
  std::thread thread(fn);
  thread.join();
}

// Runs fn on a thread of the library's own whose stack is stackBytes, as a library that keeps its
// callback threads small would, and waits for it. False when no such thread can be made.
bool OnThreadWithStack(size_t stackBytes, const std::function<void()>& fn) {
#if defined(_WIN32)
  struct Start {
    static DWORD WINAPI Run(LPVOID arg) {
      (*static_cast<const std::function<void()>*>(arg))();
      return 0;
    }
  };
  // A reservation, not a commit: the thread can never grow past stackBytes.
  HANDLE thread =
      ::CreateThread(nullptr, stackBytes, &Start::Run, const_cast<std::function<void()>*>(&fn),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return true;
#else
  struct Start {
    static void* Run(void* arg) {
      (*static_cast<const std::function<void()>*>(arg))();
      return nullptr;
    }
  };
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                    pthread_create(&thread, &attributes, &Start::Run,
                                   const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attributes);
  if (made) pthread_join(thread, nullptr);
  return made;
#endif
}

// An MVX_Set*Handler export: a failing call leaves the handler registered before in place.
template <typename Handler>
void Register(const char* name, Registered<Handler> State::*slot, Handler handler, void* context) {
  if (!Fails(name)) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().*slot = Registered<Handler>{handler, context};
  }
  Record(name, {handler != nullptr ? 1 : 0, context != nullptr ? 1 : 0});
}

// The handler registered now, taken under the lock and called outside it.
template <typename Handler>
Registered<Handler> Current(Registered<Handler> State::*slot) {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().*slot;
}

// Calls the registered handler through `call(handler, context)` on a thread of the library's
// own, as the library calls its handlers; 0 when none is registered.
template <typename Handler, typename Call>
int32_t CallOnOwnThread(Registered<Handler> State::*slot, Call call) {
  const Registered<Handler> registered = Current(slot);
  if (registered.handler == nullptr) return 0;
  OnOwnThread([&] { call(registered.handler, registered.context); });
  return 1;
}

}  // namespace

// The library's own thread, made and waited for with the system's own calls as a library does
// (on Windows not through the C++ runtime, whose bookkeeping a thread given up on inside a join
// would leave locked).
#if defined(_WIN32)
using OwnThread = HANDLE;
DWORD WINAPI OwnThreadMain(void*) {
#else
using OwnThread = pthread_t*;
void* OwnThreadMain(void*) {
#endif
  std::unique_lock<std::mutex> wait(S().lock);
  S().ownThreadWake.wait(wait, [] { return S().ownThreadStop; });
  return 0;
}
OwnThread g_ownThread = OwnThread();  // guarded by S().lock

void StartOwnThread() {
  std::lock_guard<std::mutex> guard(S().lock);
  if (!S().ownThread || g_ownThread != OwnThread()) return;
  S().ownThreadStop = false;
#if defined(_WIN32)
  g_ownThread = ::CreateThread(nullptr, 0, &OwnThreadMain, nullptr, 0, nullptr);
#else
  g_ownThread = new pthread_t;
  if (pthread_create(g_ownThread, nullptr, &OwnThreadMain, nullptr) != 0) {
    delete g_ownThread;
    g_ownThread = OwnThread();
  }
#endif
}

void JoinOwnThread(OwnThread thread) {
  if (thread == OwnThread()) return;
#if defined(_WIN32)
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
#else
  pthread_join(*thread, nullptr);
  delete thread;
#endif
}

FAKE_EXPORT int32_t MVX_Initialize(void* swapChain) {
  const bool failed = Fails("MVX_Initialize");
  WaitWhileBlocked(S().blockInitialize, S().blockedInitializes);
  uint32_t fail;
  {
    std::lock_guard<std::mutex> guard(S().lock);
    fail = failed ? 0 : S().failInitialize;
    if (!failed && fail == 0) S().initialized = true;
  }
  const int32_t result = !failed && fail == 0 ? 1 : 0;
  if (result != 0) StartOwnThread();
  Record("MVX_Initialize", {swapChain != nullptr ? 1 : 0}, nullptr, nullptr, result);
  if (fail != 0) platform::SetLastError(fail);
  return result;
}

FAKE_EXPORT void MVX_Shutdown() {
  OwnThread own = OwnThread();
  const bool failed = Fails("MVX_Shutdown");
  WaitWhileBlocked(S().blockShutdown, S().blockedShutdowns);
  if (!failed) {
    std::lock_guard<std::mutex> guard(S().lock);
    S().initialized = false;
    own = g_ownThread;
    g_ownThread = OwnThread();
    S().ownThreadStop = true;
    S().ownThreadWake.notify_all();
  }
  // Recorded before the wait, which may never end.
  Record("MVX_Shutdown", {});
  JoinOwnThread(own);
}

#ifndef QEL_FAKE_NO_CREATE_VIEW
FAKE_EXPORT int32_t MVX_CreateView(const char16_t* url, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int32_t visible) {
  const bool failed = Fails("MVX_CreateView");
  WaitWhileBlocked(S().blockCreateView, S().blockedCreateViews);
  uint32_t fail;
  {
    std::lock_guard<std::mutex> guard(S().lock);
    fail = failed ? 0 : S().failCreateView;
  }
  const int32_t id = !failed && fail == 0 ? NextId() : 0;
  std::string message;
  bool onOwnThread = false;
  MvxWebMessageHandler handler = nullptr;
  void* context = nullptr;
  if (id > 0) {
    std::lock_guard<std::mutex> guard(S().lock);
    message.swap(S().messageDuringCreate);
    onOwnThread = S().messageDuringCreateOnOwnThread;
    handler = S().web.handler;
    context = S().web.context;
  }
  // The page of the new view may load and speak before its id reaches the caller.
  if (!message.empty() && handler != nullptr) {
    const auto deliver = [&] { handler(0, message.c_str(), context); };
    if (onOwnThread) {
      OnOwnThread(deliver);
    } else {
      deliver();
    }
  }
  Record("MVX_CreateView", {x, y, width, height, visible}, nullptr, url, id);
  if (fail != 0) platform::SetLastError(fail);
  return id;
}
#endif

#ifndef QEL_FAKE_NO_BUTTON
FAKE_EXPORT void MVX_DestroyView(int32_t viewId) {
  RecordPlainCall("MVX_DestroyView", {viewId});
}
#endif

#ifndef QEL_FAKE_NO_SET_VIEW_RECT
FAKE_EXPORT void MVX_SetViewRect(int32_t id, int32_t x, int32_t y, int32_t width,
                                 int32_t height) {
  RecordPlainCall("MVX_SetViewRect", {id, x, y, width, height});
}
#endif

FAKE_EXPORT void MVX_SetBrowserFrameRate(int32_t viewId, int32_t fps) {
  RecordPlainCall("MVX_SetBrowserFrameRate", {viewId, fps});
}

#ifndef QEL_FAKE_NO_SHOW_VIEW
FAKE_EXPORT void MVX_ShowView(int32_t id, int32_t show) {
  const bool failed = Fails("MVX_ShowView");
  if (!failed) WaitWhileBlocked(S().blockShow, S().blockedShows);
  t_callFailed = failed;
  Record("MVX_ShowView", {id, show});
}
#endif

FAKE_EXPORT void MVX_SetViewBackgroundColor(int32_t viewId, uint32_t color) {
  RecordPlainCall("MVX_SetViewBackgroundColor", {viewId, static_cast<int32_t>(color)});
}

FAKE_EXPORT void MVX_SetViewInputExclusive(int32_t viewId, int32_t exclusive) {
  RecordPlainCall("MVX_SetViewInputExclusive", {viewId, exclusive});
}

FAKE_EXPORT void MVX_SetFocusView(int32_t viewId) {
  RecordPlainCall("MVX_SetFocusView", {viewId});
}

FAKE_EXPORT void MVX_ClearFocus() {
  RecordPlainCall("MVX_ClearFocus", {});
}

FAKE_EXPORT void MVX_SetWebMessageHandler(MvxWebMessageHandler handler, void* context) {
  Register("MVX_SetWebMessageHandler", &State::web, handler, context);
}

FAKE_EXPORT int32_t MVX_PostMessageToView(int32_t viewId, const char* text) {
  const bool failed = Fails("MVX_PostMessageToView");
  bool noOp;
  FakeOverlayPostObserver observer;
  void* observerContext;
  // Held over the observer's call, so that setting another observer waits for this call to
  // end and the old observer's context may be destroyed right after.
  std::lock_guard<std::mutex> observing(S().observerLock);
  {
    std::lock_guard<std::mutex> guard(S().lock);
    noOp = S().postNoOp;
    observer = S().postObserver;
    observerContext = S().postObserverContext;
  }
  if (observer != nullptr) {
    t_callFailed = false;
    if (!failed) observer(viewId, text, observerContext);
  } else if (!noOp) {
    Record("MVX_PostMessageToView", {viewId}, text, nullptr, failed ? 0 : 1);
  }
  return failed ? 0 : 1;
}

#ifndef QEL_FAKE_NO_BUTTON
FAKE_EXPORT int32_t MVX_CreateButton(int32_t x, int32_t y, int32_t width, int32_t height,
                                     const char16_t* normal, const char16_t* hover,
                                     const char16_t* clicked, int32_t reserved) {
  const int32_t id = Fails("MVX_CreateButton") ? 0 : NextId();
  Record("MVX_CreateButton",
         {x, y, width, height, reserved, hover != nullptr ? 1 : 0, clicked != nullptr ? 1 : 0},
         nullptr, normal, id);
  return id;
}
#endif

FAKE_EXPORT void MVX_SetButtonEventHandler(MvxButtonEventHandler handler, void* context) {
  Register("MVX_SetButtonEventHandler", &State::button, handler, context);
}

#ifndef QEL_FAKE_NO_BUTTON
FAKE_EXPORT void MVX_SetViewZOrder(int32_t id, int32_t z) {
  RecordPlainCall("MVX_SetViewZOrder", {id, z});
}
#endif

FAKE_EXPORT void MVX_SetReportContext(const char* runId, int32_t a, int32_t b, int32_t c,
                                      int32_t d) {
  Fails("MVX_SetReportContext");
  Record("MVX_SetReportContext", {a, b, c, d}, runId);
}

FAKE_EXPORT void MVX_SetWebView2EnvHandler(MvxWebView2EnvHandler handler, void* context) {
  Register("MVX_SetWebView2EnvHandler", &State::env, handler, context);
}

// Control exports.

FAKE_EXPORT void FakeOverlay_Reset() {
  std::lock_guard<std::mutex> observing(S().observerLock);
  std::lock_guard<std::mutex> guard(S().lock);
  S().calls.clear();
  S().failInitialize = 0;
  S().failCreateView = 0;
  S().postNoOp = false;
  S().blockShow = false;
  S().blockInitialize = false;
  S().blockShutdown = false;
  S().messageDuringCreate.clear();
  S().failNth = 0;
  S().failExport.clear();
  S().postObserver = nullptr;
  S().postObserverContext = nullptr;
  S().ownThread = false;
}

FAKE_EXPORT int32_t FakeOverlay_CallCount() {
  std::lock_guard<std::mutex> guard(S().lock);
  return static_cast<int32_t>(S().calls.size());
}

// Copies up to `max` records into `out` and returns how many were copied.
FAKE_EXPORT int32_t FakeOverlay_GetCalls(FakeOverlayCall* out, int32_t max) {
  std::lock_guard<std::mutex> guard(S().lock);
  int32_t n = 0;
  for (; n < max && static_cast<size_t>(n) < S().calls.size(); ++n) out[n] = S().calls[n];
  return n;
}

FAKE_EXPORT int32_t FakeOverlay_PostPageMessage(const char* text) {
  const std::string copy = text != nullptr ? text : "";
  return CallOnOwnThread(&State::web, [&](MvxWebMessageHandler handler, void* context) {
    handler(0, text != nullptr ? copy.c_str() : nullptr, context);
  });
}

FAKE_EXPORT int32_t FakeOverlay_FireButtonEvent(int32_t event) {
  return CallOnOwnThread(&State::button, [&](MvxButtonEventHandler handler, void* context) {
    handler(0, event, context);
  });
}

FAKE_EXPORT int32_t FakeOverlay_FireEnvEvent(int32_t a, int32_t b, int32_t c, const char* text) {
  return CallOnOwnThread(&State::env, [&](MvxWebView2EnvHandler handler, void* context) {
    handler(a, b, c, text, context);
  });
}

FAKE_EXPORT void FakeOverlay_FailInitialize(uint32_t error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().failInitialize = error;
}

FAKE_EXPORT void FakeOverlay_FailCreateView(uint32_t error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().failCreateView = error;
}

FAKE_EXPORT void FakeOverlay_SetPostNoOp(int32_t noOp) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().postNoOp = noOp != 0;
}

FAKE_EXPORT void FakeOverlay_BlockShowView(int32_t block) { S().blockShow = block != 0; }

FAKE_EXPORT int32_t FakeOverlay_BlockedShowViews() { return S().blockedShows.load(); }

FAKE_EXPORT void FakeOverlay_BlockInitialize(int32_t block) { S().blockInitialize = block != 0; }

FAKE_EXPORT int32_t FakeOverlay_BlockedInitializes() { return S().blockedInitializes.load(); }

FAKE_EXPORT void FakeOverlay_BlockShutdown(int32_t block) { S().blockShutdown = block != 0; }

FAKE_EXPORT int32_t FakeOverlay_BlockedShutdowns() { return S().blockedShutdowns.load(); }

FAKE_EXPORT void FakeOverlay_BlockCreateView(int32_t block) { S().blockCreateView = block != 0; }

FAKE_EXPORT int32_t FakeOverlay_BlockedCreateViews() { return S().blockedCreateViews.load(); }

FAKE_EXPORT void FakeOverlay_PostDuringCreateView(const char* text, int32_t onOwnThread) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().messageDuringCreate = text != nullptr ? text : "";
  S().messageDuringCreateOnOwnThread = onOwnThread != 0;
}

FAKE_EXPORT void FakeOverlay_RunOwnThread(int32_t run) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().ownThread = run != 0;
}

FAKE_EXPORT int32_t FakeOverlay_Initialized() {
  std::lock_guard<std::mutex> guard(S().lock);
  return S().initialized ? 1 : 0;
}

FAKE_EXPORT void FakeOverlay_FailCall(int32_t nth, uint32_t error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().callsSinceFailSet = 0;
  S().failNth = nth;
  S().failNthError = error;
}

FAKE_EXPORT void FakeOverlay_FailExport(const char* name, uint32_t error) {
  std::lock_guard<std::mutex> guard(S().lock);
  S().failExport = name != nullptr ? name : "";
  S().failExportError = error;
}

FAKE_EXPORT void FakeOverlay_SetPostObserver(FakeOverlayPostObserver observer, void* context) {
  std::lock_guard<std::mutex> observing(S().observerLock);
  std::lock_guard<std::mutex> guard(S().lock);
  S().postObserver = observer;
  S().postObserverContext = context;
}

namespace {
// Runs the page-message handler for each text in turn on one thread of the library's own, whose
// stack is stackBytes (0: the system's default size); 0 when no handler is registered.
int32_t PostPageMessagesOnThread(const char* const* texts, int32_t count, size_t stackBytes) {
  const auto deliver = [&](MvxWebMessageHandler handler, void* context) {
    for (int32_t i = 0; i < count; ++i) handler(0, texts[i], context);
  };
  if (stackBytes == 0) return CallOnOwnThread(&State::web, deliver);
  const Registered<MvxWebMessageHandler> web = Current(&State::web);
  if (web.handler == nullptr) return 0;
  return OnThreadWithStack(stackBytes, [&] { deliver(web.handler, web.context); }) ? 1 : 0;
}
}  // namespace

FAKE_EXPORT int32_t FakeOverlay_PostPageMessagesOnStack(const char* const* texts, int32_t count,
                                                        uint32_t stackBytes) {
  return PostPageMessagesOnThread(texts, count, stackBytes);
}

FAKE_EXPORT int32_t FakeOverlay_PostPageMessages(const char* const* texts, int32_t count) {
  return PostPageMessagesOnThread(texts, count, 0);
}
