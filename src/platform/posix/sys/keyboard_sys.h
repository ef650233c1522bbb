// Backend-internal: what the POSIX key source (keyboard_sys.cpp, in libqelsys) can do beside
// platform/keyboard.h, for tests. Process-wide; any thread.
#pragma once

namespace platform {
namespace key_source {

// While held, a thread's first message-queue call waits before its queue exists, as on a machine
// too loaded to run a new thread for a while. Windows has no such control: its queues are the
// system's.
void HoldNewQueues(bool held);

}  // namespace key_source
}  // namespace platform
