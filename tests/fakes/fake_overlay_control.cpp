/*
 * Drives the test overlay library through its exported control functions. Each control call looks
 * its export up by name in the loaded module, casts it to a function type and calls it at once, so
 * the type written at the call has to match the export's signature; the compiler can't check it.
 * Flags cross the C interface as int32_t 1 or 0, and answers come back as integers compared with
 * 0. Reading the record goes through Calls(), which copies the whole log out; the filtered
 * overload and WaitForCalls build on that copy.
 */
#include "fake_overlay_control.h"

#include <chrono>
#include <thread>

#include "support/wait.h"

std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string Widen(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // The step through unsigned char keeps a byte above 0x7F from being sign-extended where char is
  // signed: 0xE9 becomes 0x00E9, not 0xFFE9. Bytes are widened one by one, so UTF-8 sequences are
  // not decoded.
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// A null handle is kept as it is. Check loaded() before any control call, since those use module_
// without testing it.
FakeOverlayControl::FakeOverlayControl(const std::u16string& path)
    : module_(platform::LoadLibrary(path)) {}

FakeOverlayControl::~FakeOverlayControl() {
  if (module_ != nullptr) {
    // Both blocks are lifted before the module is given back, so that a thread waiting inside
    // MVX_ShowView or MVX_CreateView can go on.
    BlockShowView(false);
    BlockCreateView(false);
    platform::FreeLibrary(module_);
  }
}

void FakeOverlayControl::Reset() { Get<void (*)()>("FakeOverlay_Reset")(); }

std::vector<FakeOverlayCall> FakeOverlayControl::Calls() const {
  auto getCalls = Get<int32_t (*)(FakeOverlayCall*, int32_t)>("FakeOverlay_GetCalls");
  // Other threads may record calls between the count and the copy, so there is room for 64 more:
  // with 10 counted the buffer holds 74, and if 12 are then copied it shrinks to 12.
  std::vector<FakeOverlayCall> calls(CallCount() + 64);
  const int32_t n = getCalls(calls.data(), static_cast<int32_t>(calls.size()));
  calls.resize(static_cast<size_t>(n));
  return calls;
}

// Compares whole names and keeps the recorded order; "MVX_Show" does not match "MVX_ShowView".
std::vector<FakeOverlayCall> FakeOverlayControl::Calls(const std::string& name) const {
  std::vector<FakeOverlayCall> out;
  for (const FakeOverlayCall& call : Calls()) {
    if (name == call.name) out.push_back(call);
  }
  return out;
}

size_t FakeOverlayControl::CallCount() const {
  return static_cast<size_t>(Get<int32_t (*)()>("FakeOverlay_CallCount")());
}

bool FakeOverlayControl::WaitForCalls(
    const std::function<bool(const std::vector<FakeOverlayCall>&)>& pred) const {
  // Every poll hands pred a fresh copy of the full record, so calls made before the wait began
  // count too.
  return WaitUntil([&] { return pred(Calls()); });
}

bool FakeOverlayControl::PostPageMessage(const std::string& text) {
  return Get<int32_t (*)(const char*)>("FakeOverlay_PostPageMessage")(text.c_str()) != 0;
}

bool FakeOverlayControl::FireButtonEvent(int32_t event) {
  return Get<int32_t (*)(int32_t)>("FakeOverlay_FireButtonEvent")(event) != 0;
}

bool FakeOverlayControl::FireEnvEvent(int32_t a, int32_t b, int32_t c, const char* text) {
  return Get<int32_t (*)(int32_t, int32_t, int32_t, const char*)>("FakeOverlay_FireEnvEvent")(
             a, b, c, text) != 0;
}

void FakeOverlayControl::FailInitialize(uint32_t error) {
  Get<void (*)(uint32_t)>("FakeOverlay_FailInitialize")(error);
}

void FakeOverlayControl::FailCreateView(uint32_t error) {
  Get<void (*)(uint32_t)>("FakeOverlay_FailCreateView")(error);
}

void FakeOverlayControl::SetPostNoOp(bool noOp) {
  Get<void (*)(int32_t)>("FakeOverlay_SetPostNoOp")(noOp ? 1 : 0);
}

void FakeOverlayControl::BlockShowView(bool block) {
  Get<void (*)(int32_t)>("FakeOverlay_BlockShowView")(block ? 1 : 0);
}

void FakeOverlayControl::RunOwnThread(bool run) {
  Get<void (*)(int32_t)>("FakeOverlay_RunOwnThread")(run ? 1 : 0);
}

int32_t FakeOverlayControl::BlockedShowViews() const {
  return Get<int32_t (*)()>("FakeOverlay_BlockedShowViews")();
}

void FakeOverlayControl::BlockInitialize(bool block) {
  Get<void (*)(int32_t)>("FakeOverlay_BlockInitialize")(block ? 1 : 0);
}

int32_t FakeOverlayControl::BlockedInitializes() const {
  return Get<int32_t (*)()>("FakeOverlay_BlockedInitializes")();
}

void FakeOverlayControl::BlockShutdown(bool block) {
  Get<void (*)(int32_t)>("FakeOverlay_BlockShutdown")(block ? 1 : 0);
}

int32_t FakeOverlayControl::BlockedShutdowns() const {
  return Get<int32_t (*)()>("FakeOverlay_BlockedShutdowns")();
}

void FakeOverlayControl::BlockCreateView(bool block) {
  Get<void (*)(int32_t)>("FakeOverlay_BlockCreateView")(block ? 1 : 0);
}

int32_t FakeOverlayControl::BlockedCreateViews() const {
  return Get<int32_t (*)()>("FakeOverlay_BlockedCreateViews")();
}

void FakeOverlayControl::PostDuringCreateView(const std::string& text, bool onOwnThread) {
  Get<void (*)(const char*, int32_t)>("FakeOverlay_PostDuringCreateView")(text.c_str(),
                                                                          onOwnThread ? 1 : 0);
}

bool FakeOverlayControl::Initialized() const {
  return Get<int32_t (*)()>("FakeOverlay_Initialized")() != 0;
}

void FakeOverlayControl::FailCall(int32_t nth, uint32_t error) {
  Get<void (*)(int32_t, uint32_t)>("FakeOverlay_FailCall")(nth, error);
}

void FakeOverlayControl::FailExport(const std::string& name, uint32_t error) {
  Get<void (*)(const char*, uint32_t)>("FakeOverlay_FailExport")(name.c_str(), error);
}

void FakeOverlayControl::SetPostObserver(FakeOverlayPostObserver observer, void* context) {
  Get<void (*)(FakeOverlayPostObserver, void*)>("FakeOverlay_SetPostObserver")(observer, context);
}

namespace {
// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// Don't pass a temporary whose life ends before the pointers are used.
std::vector<const char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size());
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return pointers;
}
}  // namespace

bool FakeOverlayControl::PostPageMessages(const std::vector<std::string>& texts) {
  const std::vector<const char*> pointers = Pointers(texts);
  // `texts` and `pointers` both live until the export returns. An empty list passes a count of 0,
  // and data() may then be null.
  return Get<int32_t (*)(const char* const*, int32_t)>("FakeOverlay_PostPageMessages")(
             pointers.data(), static_cast<int32_t>(pointers.size())) != 0;
}

bool FakeOverlayControl::PostPageMessagesOnStack(const std::vector<std::string>& texts,
                                                 uint32_t stackBytes) {
  const std::vector<const char*> pointers = Pointers(texts);
  return Get<int32_t (*)(const char* const*, int32_t, uint32_t)>(
             "FakeOverlay_PostPageMessagesOnStack")(
             pointers.data(), static_cast<int32_t>(pointers.size()), stackBytes) != 0;
}
