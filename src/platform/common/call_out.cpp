// Calls out of a module, the undo steps that a thread given up on runs and the scopes that keep
// them, the same on both backends; the backend keeps the thread's record and its steps
// (common/call_out_record.h). On POSIX this file
// is part of libqelsys, so that a call returns here and not into the module, which may be gone by
// then, and every step runs code of libqelsys (see platform/call_out.h).
#include <cstdint>
#include <type_traits>

#include "platform/common/call_out_record.h"

namespace platform {
namespace sys {

namespace {

template <typename R>
bool Succeeded(R result) {
  if constexpr (std::is_pointer_v<R>) {
    return result != nullptr;
  } else {
    return result != R{};
  }
}

template <typename Handler>
void ClearHandlerStep(void* setter) {
  reinterpret_cast<void (*)(Handler, void*)>(setter)(nullptr, nullptr);
}

void CallStep(void* fn) { reinterpret_cast<void (*)()>(fn)(); }

}  // namespace

template <typename R, typename... A>
R CallOutImpl(R (*fn)(A...), A... args) {
  CallOutRecord* record = EnterCallOut();
  if constexpr (std::is_void_v<R>) {
    fn(args...);
    LeaveCallOut(record, true);
  } else {
    R result = fn(args...);
    LeaveCallOut(record, Succeeded(result));
    return result;
  }
}

// The signatures modules call out with: the overlay library's exports, the host's functions and
// the swap chain's GetDesc. A call with a signature not listed here fails the module's link.
using WebMessageHandler = void (*)(intptr_t, const char*, void*);
using ButtonEventHandler = void (*)(intptr_t, int32_t, void*);
using EnvHandler = void (*)(int32_t, int32_t, int32_t, const char*, void*);
using Text16 = const char16_t*;

template int32_t CallOutImpl(int32_t (*)(void*), void*);
template void CallOutImpl(void (*)());
template int32_t CallOutImpl(int32_t (*)(Text16, int32_t, int32_t, int32_t, int32_t, int32_t),
                             Text16, int32_t, int32_t, int32_t, int32_t, int32_t);
template void CallOutImpl(void (*)(int32_t), int32_t);
template void CallOutImpl(void (*)(int32_t, int32_t, int32_t, int32_t, int32_t), int32_t, int32_t,
                          int32_t, int32_t, int32_t);
template void CallOutImpl(void (*)(int32_t, int32_t), int32_t, int32_t);
template void CallOutImpl(void (*)(int32_t, uint32_t), int32_t, uint32_t);
template void CallOutImpl(void (*)(WebMessageHandler, void*), WebMessageHandler, void*);
template int32_t CallOutImpl(int32_t (*)(int32_t, const char*), int32_t, const char*);
template int32_t CallOutImpl(int32_t (*)(int32_t, int32_t, int32_t, int32_t, Text16, Text16, Text16,
                                         int32_t),
                             int32_t, int32_t, int32_t, int32_t, Text16, Text16, Text16, int32_t);
template void CallOutImpl(void (*)(ButtonEventHandler, void*), ButtonEventHandler, void*);
template void CallOutImpl(void (*)(const char*, int32_t, int32_t, int32_t, int32_t), const char*,
                          int32_t, int32_t, int32_t, int32_t);
template void CallOutImpl(void (*)(EnvHandler, void*), EnvHandler, void*);
template Text16 CallOutImpl(Text16 (*)(Text16, Text16), Text16, Text16);
template uint8_t CallOutImpl(uint8_t (*)(Text16), Text16);
template void* CallOutImpl(void* (*)());
template void CallOutImpl(void (*)(int32_t*, int32_t*, int32_t*), int32_t*, int32_t*, int32_t*);
template int32_t CallOutImpl(int32_t (*)(void*, void*), void*, void*);

}  // namespace sys

UndoStep UndoStep::Call(void (*fn)(), bool onlyAfterSuccess) {
  UndoStep step;
  if (fn == nullptr) return step;
  step.run = &sys::CallStep;
  step.target = reinterpret_cast<void*>(fn);
  step.onlyAfterSuccess = onlyAfterSuccess;
  return step;
}

template <typename Handler>
UndoStep UndoStep::ClearHandler(void (*setter)(Handler, void*)) {
  UndoStep step;
  if (setter == nullptr) return step;
  step.run = &sys::ClearHandlerStep<Handler>;
  step.target = reinterpret_cast<void*>(setter);
  return step;
}

UndoStep UndoStep::FreeLibrary(ModuleHandle library) {
  UndoStep step;
  if (library == nullptr) return step;
  step.run = &sys::FreeLibraryStep;
  step.target = library;
  return step;
}

// The overlay library's handler setters.
template UndoStep UndoStep::ClearHandler(void (*)(sys::WebMessageHandler, void*));
template UndoStep UndoStep::ClearHandler(void (*)(sys::ButtonEventHandler, void*));
template UndoStep UndoStep::ClearHandler(void (*)(sys::EnvHandler, void*));

UndoScope::UndoScope(std::initializer_list<UndoStep> steps) {
  sys::UndoSteps* own = sys::OwnUndoSteps();
  if (own == nullptr) return;
  savedCount_ = own->count;
  for (size_t i = 0; i < savedCount_; ++i) saved_[i] = own->steps[i];
  Set(steps);
}

UndoScope::~UndoScope() {
  sys::UndoSteps* own = sys::OwnUndoSteps();
  if (own == nullptr) return;
  own->count = savedCount_;
  for (size_t i = 0; i < savedCount_; ++i) own->steps[i] = saved_[i];
}

void UndoScope::Set(std::initializer_list<UndoStep> steps) {
  sys::UndoSteps* own = sys::OwnUndoSteps();
  if (own == nullptr) return;
  own->count = 0;
  for (const UndoStep& step : steps) {
    if (own->count == kMaxUndoSteps) break;
    if (step.run != nullptr) own->steps[own->count++] = step;
  }
}

}  // namespace platform
