// OstravQel: the root that exists once per loaded plug-in and owns the event subject and the
// helper core. IA creates it on the first accepted call; the module's unload releases it.
//
// Threads: CreateRootOnce runs on the thread that calls IA (the host calls IA from one thread at
// a time) and takes no lock. ReleaseRoot runs on the unloading thread, or on the exiting thread
// when the process exits with the module loaded, after the host has stopped calling in; a second
// call finds nothing to release.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "core/qel_event.h"
#include "platform/module.h"

class QelHelper;

class OstravQel : public boost::enable_shared_from_this<OstravQel> {
 public:
  // Creates and publishes the subject, creates the helper core and starts it, then sends the
  // start-up report 10040. False when the helper core did not come up.
  bool Init(uint32_t hostVersion);

  // Declared in this order so that destruction releases the helper core before the subject.
  boost::shared_ptr<QelEventSubject> subject;
  boost::shared_ptr<QelHelper> helper;
};

// The only owner of the root; empty at load and after a failed creation.
extern boost::shared_ptr<OstravQel> g_root;
// Set after the first creation attempt, successful or not; never cleared.
extern uint8_t g_rootCreated;

void CreateRootOnce(uint32_t hostVersion);

// Unload: tears the root down (the helper core's last report and its threads' stop need the
// QoS reporter, so this runs before static destruction), then forgets the subject.
void ReleaseRoot() noexcept;

// "%u.%u.%u.%u" of the module file's version; "0.0.0.0" when it has none or cannot be read.
std::string ModuleFileVersion(platform::ModuleHandle module);

// The helper core with its overlay bridge and client channel. The plug-in module defines it with
// the real ones (helper_factory.cpp); a test program may define its own.
boost::shared_ptr<QelHelper> MakeHelperCore();
