// A module with none of the plug-in's code, only the runtime it links statically: Boost.Thread
// and the C++ runtime's per-thread exception state, used once from a thread of its own. What a
// load of it leaves behind after unloading is the runtime's share of what a module leaves.
#include <boost/thread/thread.hpp>

#include <stdexcept>

extern "C" __declspec(dllexport) int RuntimeControl_Use() {
  int caught = 0;
  boost::thread thread([&caught] {
    try {
      throw std::runtime_error("control");
    } catch (const std::exception&) {
      caught = 1;
    }
  });
  thread.join();
  return caught;
}
