// The pipe the plug-in's channel asks for its companion by, and the name a test's channel really
// uses. Windows pipe names are machine-wide: there a test's channel is renamed to a name of this
// process's own, so that test programs running side by side do not meet; on POSIX the test's
// RuntimeFolder keeps them apart and the channel keeps its own name.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <string>

#include "base/base_named_pipe_impl.h"
#include "ipc/qel_quiren_ipc.h"
#include "peers/pipe_test_support.h"

namespace channel_pipe {

// Written out, not taken from the channel: the companion knows the pipe by this name.
constexpr char kProductName[] = "6D1F04C7B92E4A83A5C0E71D384BF29A";

// The name the test's companion serves: kProductName, on Windows with this process's suffix.
inline const std::string& TestName() {
#if defined(_WIN32)
  static const std::string name = pipe_test::OwnName(kProductName);
#else
  static const std::string name = kProductName;
#endif
  return name;
}

// An endpoint factory for QelQuirenIpc: the product's name becomes TestName(), any other name
// is kept.
inline base::BaseNamedPipePtr Endpoint(const std::u16string& name, bool isServer, bool prefixed) {
  const bool product = name == pipe_test::Wide(kProductName);
  return base::BaseNamedPipeImpl::Create(product ? pipe_test::Wide(TestName()) : name, isServer,
                                         prefixed);
}

// A client channel as the module makes it, meeting the test's companion on TestName(). On POSIX
// it is the module's own, with the endpoint it makes itself.
inline boost::shared_ptr<QelQuirenIpc> MakeChannel() {
#if defined(_WIN32)
  return boost::make_shared<QelQuirenIpc>(&Endpoint);
#else
  return boost::make_shared<QelQuirenIpc>();
#endif
}

}  // namespace channel_pipe
