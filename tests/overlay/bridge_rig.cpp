/*
 * Defines the fake host's shared sizes, 1920x1080, and its swap chain flag, initially off.
 */
#include "bridge_rig.h"

std::atomic<bool> FakeHost::swapChainPresent{false};
std::atomic<int32_t> FakeHost::swapWidth{1920};
std::atomic<int32_t> FakeHost::swapHeight{1080};
std::atomic<int32_t> FakeHost::windowWidth{1920};
std::atomic<int32_t> FakeHost::windowHeight{1080};
