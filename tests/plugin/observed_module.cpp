// The helper core factory of the observed plug-in module: the real QelHelper without an overlay
// bridge, with a client channel that hands the module reporter's traffic to the test program.
#include <boost/make_shared.hpp>

#include "core/qel_helper.h"
#include "observed_host.h"
#include "plugin/host_records.h"
#include "plugin/ostrav_qel.h"
#include "qos/qel_qos_reporter.h"

#if defined(_WIN32)
// After the project's headers: <windows.h> renames some of the platform layer's functions.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
// Resolved against the loading program; null in a program that offers no link.
extern "C" __attribute__((weak)) QelObservedHost* QelObservedHostLink();
#endif

namespace {

// The loading program's host, or null when it offers no link. Windows: the program exports
// QelObservedHostLink, looked up in its export table.
QelObservedHost* FindHost() {
#if defined(_WIN32)
  using Link = QelObservedHost* (*)();
  const auto link = reinterpret_cast<Link>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(nullptr), "QelObservedHostLink")));
  return link != nullptr ? link() : nullptr;
#else
  return QelObservedHostLink != nullptr ? QelObservedHostLink() : nullptr;
#endif
}

// Starts and stops the reporter's sender as the real client channel does: the channel's stop
// stops the reporter first.
class ObservedChannel : public IQelClientChannel {
 public:
  explicit ObservedChannel(const QosSender& sender) : sender_(sender) {}
  bool Start(const LoginTicketCallback&) override {
    QelQosReporter::Instance().SetSender(sender_);
    QelQosReporter::Instance().OnChannelConnected();
    return true;
  }
  bool RequestLoginTicket() override { return false; }
  void Stop() override { QelQosReporter::Instance().Stop(); }

 private:
  QosSender sender_;
};

}  // namespace

boost::shared_ptr<QelHelper> MakeHelperCore() {
  QelObservedHost* host = FindHost();
  if (host == nullptr) return boost::shared_ptr<QelHelper>();
  if (boost::shared_ptr<QelEventSubject> subject = g_eventSubject.lock()) {
    subject->RegisterHandler(host->observer);
  }
  if (host->helperFails) {
    // No channel will start; connect the sender here so that report 10040 still comes out.
    QelQosReporter::Instance().SetSender(host->sender);
    QelQosReporter::Instance().OnChannelConnected();
    return boost::shared_ptr<QelHelper>();
  }
  const QosSender sender = host->sender;
  QelHelper::ChannelFactory makeChannel = [sender]() -> boost::shared_ptr<IQelClientChannel> {
    return boost::make_shared<ObservedChannel>(sender);
  };
  return boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), makeChannel);
}
