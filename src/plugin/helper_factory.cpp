// The plug-in module's helper core with the real client channel and overlay bridge.
#include <boost/make_shared.hpp>

#include "core/qel_helper.h"
#include "ipc/qel_quiren_ipc.h"
#include "plugin/ostrav_qel.h"

boost::shared_ptr<QelHelper> MakeHelperCore() {
  QelHelper::BridgeFactory makeBridge;
  QelHelper::ChannelFactory makeChannel = []() -> boost::shared_ptr<IQelClientChannel> {
    return boost::make_shared<QelQuirenIpc>();
  };
  return boost::make_shared<QelHelper>(makeBridge, makeChannel);
}
