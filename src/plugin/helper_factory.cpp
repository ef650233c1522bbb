// The plug-in module's helper core with the real overlay bridge and client channel.
#include <boost/make_shared.hpp>

#include "core/qel_helper.h"
#include "ipc/qel_quiren_ipc.h"
#include "overlay/qel_overlay_bridge.h"
#include "plugin/ostrav_qel.h"

boost::shared_ptr<QelHelper> MakeHelperCore() {
  QelHelper::BridgeFactory makeBridge = []() -> boost::shared_ptr<IQelOverlayBridge> {
    return boost::make_shared<QelOverlayBridge>();
  };
  QelHelper::ChannelFactory makeChannel = []() -> boost::shared_ptr<IQelClientChannel> {
    return boost::make_shared<QelQuirenIpc>();
  };
  return boost::make_shared<QelHelper>(makeBridge, makeChannel);
}
