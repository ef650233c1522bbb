// Whether a thread still has this module's code in hand: its current instruction or a return
// address of any of its frames inside the module's image. The thread is suspended while its
// frames are walked, with the unwind data of the code each frame is in, as a debugger walks them.
#include "platform/win32/thread_win32.h"
#include "platform/win32/win32_util.h"

namespace platform {
namespace win32 {

namespace {

constexpr int kMaxFrames = 256;

struct Image {
  DWORD64 begin = 0;
  DWORD64 end = 0;
};

Image OwnImage() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&OwnImage), &self)) {
    return Image();
  }
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(self);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(self) +
                                                             dos->e_lfanew);
  Image image;
  image.begin = reinterpret_cast<DWORD64>(self);
  image.end = image.begin + nt->OptionalHeader.SizeOfImage;
  return image;
}

// Walks the suspended thread's frames; false as soon as one is in `image`, or when the walk
// cannot be trusted. Reads its stack without touching the heap or any lock it may hold.
bool FramesOutside(HANDLE thread, const Image& image) {
  CONTEXT context{};
  context.ContextFlags = CONTEXT_FULL;
  if (!::GetThreadContext(thread, &context)) return false;
  for (int frame = 0; frame < kMaxFrames; ++frame) {
    const DWORD64 pc = context.Rip;
    if (pc == 0) return true;  // past the thread's first frame
    if (pc >= image.begin && pc < image.end) return false;
    DWORD64 base = 0;
    PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(pc, &base, nullptr);
    if (function == nullptr) {
      // A leaf function: the return address is on top of the stack.
      DWORD64 returnAddress = 0;
      SIZE_T read = 0;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the thread's stack pointer, an address of ours
      const auto* top = reinterpret_cast<LPCVOID>(context.Rsp);
      if (!::ReadProcessMemory(::GetCurrentProcess(), top, &returnAddress, sizeof returnAddress,
                               &read) ||
          read != sizeof returnAddress) {
        return false;
      }
      context.Rip = returnAddress;
      context.Rsp += sizeof returnAddress;
    } else {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, pc, function, &context, &handlerData,
                         &establisher, nullptr);
    }
  }
  return false;
}

}  // namespace

bool HasLeftModule(HANDLE thread) {
  const Image image = OwnImage();
  if (image.begin == 0) return false;
  if (::SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  const bool left = FramesOutside(thread, image);
  ::ResumeThread(thread);
  return left;
}

}  // namespace win32
}  // namespace platform
