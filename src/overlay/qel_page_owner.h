// What the overlay bridge needs of the object that started it: somewhere to hand page requests
// and the run id it passes to the overlay library. The helper core implements it.
#pragma once

#include <string>

class IQelPageOwner {
 public:
  virtual ~IQelPageOwner() = default;
  // One page message text as the page sent it. Called on the library's message thread or on the
  // host thread (whichever drains the request queue), never under a bridge lock.
  virtual void HandleRequest(const std::string& text) = 0;
  // "%u-%u" of process id and tick at start-up; empty when not known.
  virtual std::string RunId() const = 0;
};
