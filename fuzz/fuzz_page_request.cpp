// Page messages as the page may send them: read into a request, then handled by a live helper
// core whose host adds and deletes teams and whose client channel refuses every ticket request.
// Nothing may crash or throw, and each request of a known type gets exactly one answer of its
// kind while anything else gets none; each input is handled on a thread with a small stack.
#include <boost/make_shared.hpp>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/qel_event.h"
#include "core/qel_helper.h"
#include "core/web_message.h"
#include "fuzz_support.h"
#include "host/host_functions.h"
#include "ipc/iqel_client_channel.h"
#include "overlay/qel_overlay_bridge.h"

namespace {
const char16_t kTeamId[] = u"42";
const char16_t* HostAddTeam(const char16_t* name, const char16_t* code) {
  return (name && name[0]) ? kTeamId : nullptr;
}
uint8_t HostDeleteTeam(const char16_t* id) { return id && id[0] == u'4'; }

// Not connected: every request is answered by the helper core at once.
class RefusingChannel : public IQelClientChannel {
 public:
  bool Start(const LoginTicketCallback&) override { return true; }
  bool RequestLoginTicket() override { return false; }
  void Stop() override {}
};

struct Rig {
  boost::shared_ptr<QelEventSubject> subject = boost::make_shared<QelEventSubject>();
  boost::shared_ptr<LastPostBridge> bridge = boost::make_shared<LastPostBridge>();
  boost::shared_ptr<QelHelper> helper;

  Rig() {
    HostFunctionTable().AddTeam = &HostAddTeam;
    HostFunctionTable().DeleteTeam = &HostDeleteTeam;
    boost::shared_ptr<LastPostBridge> b = bridge;
    helper = boost::make_shared<QelHelper>(
        [b]() -> boost::shared_ptr<IQelOverlayBridge> { return b; },
        []() -> boost::shared_ptr<IQelClientChannel> {
          return boost::make_shared<RefusingChannel>();
        });
    if (!helper->Init(subject)) std::abort();
  }
};

Rig& TheRig() {
  static Rig* rig = new Rig;  // kept for the whole run; its reports stay in the bounded queue
  return *rig;
}

const char* AnswerType(const std::string& requestType) {
  if (requestType == "ready") return "init";
  if (requestType == "addTeam") return "addTeamResult";
  if (requestType == "deleteTeam") return "deleteTeamResult";
  if (requestType == "getLoginTicket") return "loginTicketResult";
  return nullptr;
}

// A page message arrives on a thread of the overlay library's, whose stack is the library's
// choice: each input is handled on a thread with a 64 KiB stack.
constexpr size_t kLibraryStack = 64 * 1024;

void HandleInput(const std::string& text) {
  Rig& rig = TheRig();
  // The bridge looks for "close" and "ready" in the raw text first; the library hands it a C
  // string, so the text ends at its first zero byte there.
  const std::string cText(text.c_str());
  MessageHasType(cText.c_str(), "close");
  MessageHasType(cText.c_str(), "ready");

  PageRequest request;
  const bool read = ParsePageRequest(text, request);
  if (read && request.type.empty()) std::abort();
  const uint64_t before = rig.bridge->posts;
  rig.helper->HandleRequest(text);
  const uint64_t answers = rig.bridge->posts - before;

  const char* expected = read ? AnswerType(request.type) : nullptr;
  if (expected == nullptr) {
    if (answers != 0) std::abort();
    return;
  }
  if (answers != 1) std::abort();
  const Json::Value answer = CheckPageMessage(rig.bridge->last, expected);
  if (request.type == "getLoginTicket" &&
      (answer["success"].asBool() || answer["ticket"].asString() != "")) {
    std::abort();
  }
}

void* HandleOnThread(void* text) {
  HandleInput(*static_cast<const std::string*>(text));
  return nullptr;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kLibraryStack) != 0 ||
      pthread_create(&thread, &attributes, &HandleOnThread, &text) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return 0;
}
