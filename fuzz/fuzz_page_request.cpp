// Page messages as the page may send them: read into a request, then handled by a live helper
// core whose host adds and deletes teams. Nothing may crash or throw.
#include <boost/make_shared.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/qel_event.h"
#include "core/qel_helper.h"
#include "core/web_message.h"
#include "plugin/host_functions.h"

namespace {
const char16_t kTeamId[] = u"42";
const char16_t* HostAddTeam(const char16_t* name, const char16_t* code) {
  return (name && name[0]) ? kTeamId : nullptr;
}
uint8_t HostDeleteTeam(const char16_t* id) { return id && id[0] == u'4'; }

QelHelper& Helper() {
  static boost::shared_ptr<QelEventSubject> subject = boost::make_shared<QelEventSubject>();
  static boost::shared_ptr<QelHelper> helper = [] {
    HostFunctionTable().AddTeam = &HostAddTeam;
    HostFunctionTable().DeleteTeam = &HostDeleteTeam;
    auto h = boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), QelHelper::ChannelFactory());
    if (!h->Init(subject)) std::abort();
    return h;
  }();
  return *helper;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PageRequest request;
  if (ParsePageRequest(text, request) && request.type.empty()) std::abort();
  Helper().HandleRequest(text);
  return 0;
}
