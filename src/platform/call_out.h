// Calls out of the module into code whose time it does not control: the overlay library, the
// host's functions and the system's loader (module.h makes its loader calls this way itself).
//
// Such a call may not come back before a stop's bound, and the stop then gives its thread up
// (thread.h). A thread given up on while it is out in a call never runs the module's code again:
// when the call returns, the thread undoes what it was in the middle of (the steps of its
// UndoScope) and ends right there, so the module may be unmapped before the call returns.
//
// The call itself is made by code that both backends share (common/call_out.cpp); each backend
// keeps its own record of a thread out in a call (common/call_out_record.h).
// POSIX: that code is in libqelsys, which stays loaded for the life of the process; the call
// returns into it, and a thread given up on ends by the system's thread exit, so that nothing of
// the module runs: no unwinding through its frames, no thread-local destructor, no exit callback
// of the thread library. Its stack and what the module left on it stay allocated.
// Windows: a thread given up on is terminated (thread.h); no thread is marked as out and the undo
// steps are the stop's own work, so UndoScope keeps no steps there.
//
// Any thread may call out. UndoScope belongs to the thread that makes it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "platform/module.h"

namespace platform {

// One step that undoes part of what a thread was doing in a library, run by that thread when
// it comes back from a call after it was given up on. `run` is code of libqelsys, never of the
// module; make steps with the functions below.
struct UndoStep {
  void (*run)(void* target) = nullptr;
  void* target = nullptr;
  // Run only when the interrupted call succeeded: it returned non-zero or non-null, or nothing.
  bool onlyAfterSuccess = false;

  // fn(). Each of these gives an empty step for a null argument.
  static UndoStep Call(void (*fn)(), bool onlyAfterSuccess = false);
  // setter(nullptr, nullptr): takes a handler back from a library before it goes. For the
  // handler types of the overlay library's setters (listed in common/call_out.cpp).
  template <typename Handler>
  static UndoStep ClearHandler(void (*setter)(Handler, void*));
  // Drops one reference to a library, as FreeLibrary.
  static UndoStep FreeLibrary(ModuleHandle library);
};

constexpr size_t kMaxUndoSteps = 8;

// The steps this thread runs if it is given up on in a call out made while the scope lives, in
// order; the steps of an enclosing scope come back when it ends. Use on the thread's stack only.
class UndoScope {
 public:
  UndoScope() : UndoScope({}) {}
  explicit UndoScope(std::initializer_list<UndoStep> steps);
  ~UndoScope();
  UndoScope(const UndoScope&) = delete;
  UndoScope& operator=(const UndoScope&) = delete;

  // Replaces the scope's steps, as what is to be undone changes. Empty steps (made from a null
  // function or library) are left out.
  void Set(std::initializer_list<UndoStep> steps);

 private:
  UndoStep saved_[kMaxUndoSteps];
  size_t savedCount_ = 0;
};

namespace sys {
// Defined in common/call_out.cpp for the signatures listed there: a call with another signature
// fails the module's link, on both backends.
template <typename R, typename... A>
R CallOutImpl(R (*fn)(A...), A... args);
}  // namespace sys

// fn(args...), made as a call out: see above. fn must not be null.
template <typename R, typename... A, typename... B>
inline R CallOut(R (*fn)(A...), B&&... args) {
  return sys::CallOutImpl<R, A...>(fn, static_cast<A>(std::forward<B>(args))...);
}

// A library's function that is always called out: what the overlay binding holds for each export.
template <typename Fn>
class ForeignFunction;

template <typename R, typename... A>
class ForeignFunction<R (*)(A...)> {
 public:
  using Pointer = R (*)(A...);
  ForeignFunction() = default;
  ForeignFunction(std::nullptr_t) {}
  explicit ForeignFunction(Pointer fn) : fn_(fn) {}

  template <typename... B>
  R operator()(B&&... args) const {
    return CallOut(fn_, std::forward<B>(args)...);
  }
  Pointer get() const { return fn_; }
  explicit operator bool() const { return fn_ != nullptr; }
  bool operator==(std::nullptr_t) const { return fn_ == nullptr; }
  bool operator!=(std::nullptr_t) const { return fn_ != nullptr; }

 private:
  Pointer fn_ = nullptr;
};

}  // namespace platform
