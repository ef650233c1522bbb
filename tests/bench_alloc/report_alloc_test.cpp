// The report path allocates nothing per report once connected: the record is built on the
// stack, waits (if at all) in the reporter's ring of 64, is copied into a queue node that the
// endpoint's writer handed back with the storage of an earlier message, and is written from
// there; the writer's wait keeps its poll set on the stack. Counted across the whole process,
// the channel's, the reporter's and the endpoint's threads included, while the companion reads
// every report as it arrives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/test_allocator.h"
#include "ipc/qel_quiren_ipc.h"
#include "peers/channel_pipe.h"
#include "peers/pipe_test_support.h"
#include "qos/qel_qos_reporter.h"
#include "support/runtime_folder.h"
#include "support/wait.h"

namespace {

TEST(ReportAllocationTest, ConnectedReportsAllocateNothing) {
  RuntimeFolder runtime;
  pipe_test::RawServer companion(runtime.SocketPath(channel_pipe::TestName()));
  QelQuirenIpc channel(&channel_pipe::Endpoint);
  ASSERT_TRUE(channel.Start([](bool, const std::string&) {}));
  pipe_test::RawSocket link = companion.Accept();
  ASSERT_TRUE(WaitUntil([&] { return channel.IsConnected(); }));

  const std::vector<int32_t> ints = {0, 12, 1, 5, 3};
  const std::vector<std::string> texts = {"team-code-A1"};
  const std::string prefix = pipe_test::Le32(sizeof(tagZRQelReqQosReport));
  // One report, then the companion reads one frame: a whole report with its prefix.
  auto reportAndRead = [&] {
    QelQosReporter::Instance().Report(10043, ints, texts);
    test_allocator::Uncounted companionSide;
    const std::string frame = link.ReadFrame();
    return frame.size() == 4 + sizeof(tagZRQelReqQosReport) && frame.compare(0, 4, prefix) == 0 &&
           pipe_test::ReadLe32(frame.substr(4)) == kQosMessageType;
  };
  // The first reports wait for the reporter to learn of the link; the writer's nodes and their
  // storage are made while the first ones go out.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reportAndRead()) << "report " << i;

  test_allocator::AllocationCounts counts;
  {
    test_allocator::ProcessCountingScope counting;
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(reportAndRead()) << "report " << i;
    counts = counting.counts();
  }
  // Frees are not counted against the path: the channel thread may still be releasing the task
  // that announced the link, allocated before the count began.
  EXPECT_EQ(counts.allocations, 0u) << counts.deallocations << " deallocations";
  channel.Stop();
}

}  // namespace
