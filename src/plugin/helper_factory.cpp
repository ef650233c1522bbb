// The plug-in module's helper core: the real overlay bridge and client channel.
#include <boost/make_shared.hpp>

#include "core/qel_helper.h"
#include "plugin/ostrav_qel.h"

boost::shared_ptr<QelHelper> MakeHelperCore() {
  QelHelper::BridgeFactory makeBridge;
  QelHelper::ChannelFactory makeChannel;
  return boost::make_shared<QelHelper>(makeBridge, makeChannel);
}
