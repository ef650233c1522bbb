// A page that says "ready" while its view is still being made: the overlay library may run the
// page handler on any of its threads at any time, also from inside MVX_CreateView or on a thread
// of its own while that call runs, before the plug-in knows the view's id. The helper core's
// answer must still reach that page, exactly once. Driven through the real helper core and the
// real bridge over the test overlay library; what reached the page is read from the library's
// record of MVX_PostMessageToView.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "core/qel_helper.h"
#include "fakes/bridge_rig.h"
#include "helper_test_base.h"
#include "overlay/qel_overlay_bridge.h"

namespace {

using helper_test::GameInfo;

enum class MadeBy { kStartThread, kWorker, kRecreation };

class EarlyReadyTest : public helper_test::HelperTestBase, public ::testing::Test {
 protected:
  ~EarlyReadyTest() override { helper_.reset(); }

  void StartHelper() {
    helper_ = boost::make_shared<QelHelper>(
        [this]() -> boost::shared_ptr<IQelOverlayBridge> {
          bridge_ = boost::make_shared<QelOverlayBridge>();
          return bridge_;
        },
        QelHelper::ChannelFactory());
    ASSERT_TRUE(helper_->Init(subject_));
  }

  // The texts posted to view `view` whose type is `type`.
  size_t PostsOfType(int32_t view, const char* type) const {
    const std::string pattern = std::string("\"type\":\"") + type + "\"";
    size_t count = 0;
    for (const FakeOverlayCall& call : overlay_.control().Calls("MVX_PostMessageToView")) {
      if (call.args[0] == view && std::strstr(call.text, pattern.c_str()) != nullptr) ++count;
    }
    return count;
  }

  // The id the last MVX_CreateView returned, once there is one.
  int32_t LastCreatedView() const {
    const auto created = overlay_.control().Calls("MVX_CreateView");
    return created.empty() ? 0 : created.back().result;
  }

  OverlayEnvironment overlay_{FakeVariant::kFull};
  boost::shared_ptr<QelOverlayBridge> bridge_;
};

TEST_F(EarlyReadyTest, AReadyDuringTheViewsCreationIsAnsweredOnce) {
  static const struct {
    const char* name;
    MadeBy madeBy;
    bool onOwnThread;  // the library delivers it on another thread of its own, else inline
  } cases[] = {
      {"start thread, inside the call", MadeBy::kStartThread, false},
      {"start thread, another thread", MadeBy::kStartThread, true},
      {"worker, inside the call", MadeBy::kWorker, false},
      {"worker, another thread", MadeBy::kWorker, true},
      {"re-creation, inside the call", MadeBy::kRecreation, false},
      {"re-creation, another thread", MadeBy::kRecreation, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedSettingsFile> settings;
    if (c.madeBy == MadeBy::kRecreation) {
      settings.reset(new ScopedSettingsFile("[Quiren]\nOverlayRecreateOnResize=1\n"));
    }
    overlay_.control().Reset();
    overlay_.SetSwapChain(c.madeBy != MadeBy::kStartThread);
    if (c.madeBy != MadeBy::kRecreation) {
      overlay_.control().PostDuringCreateView("{\"type\":\"ready\"}", c.onOwnThread);
    }
    StartHelper();
    if (c.madeBy == MadeBy::kStartThread) {
      // The game is known before the library loads: the start thread makes the view.
      subject_->OnGameInfo(GameInfo(42, 1));
      overlay_.SetSwapChain(true);
    } else {
      ASSERT_TRUE(WaitUntil([this] { return bridge_->IsRunning(); }));
      subject_->OnGameInfo(GameInfo(42, 1));
    }
    ASSERT_TRUE(WaitUntil([this] { return LastCreatedView() > 0; }));
    if (c.madeBy == MadeBy::kRecreation) {
      overlay_.control().PostPageMessage("{\"type\":\"ready\"}");
      ASSERT_TRUE(WaitUntil([&] { return PostsOfType(LastCreatedView(), "init") == 1; }));
      // A resize makes a new view; its page speaks before the call returns.
      overlay_.control().PostDuringCreateView("{\"type\":\"ready\"}", c.onOwnThread);
      const int32_t first = LastCreatedView();
      subject_->OnWindowResize(2560, 1440, 0);
      ASSERT_TRUE(WaitUntil([&] { return LastCreatedView() != first; }));
    }
    const int32_t view = LastCreatedView();
    const auto created = overlay_.control().Calls("MVX_CreateView");
    const uint32_t initThread = overlay_.control().Calls("MVX_Initialize").front().threadId;
    EXPECT_EQ(created.back().threadId == initThread, c.madeBy == MadeBy::kStartThread);

    ASSERT_TRUE(WaitUntil([&] { return PostsOfType(view, "init") >= 1; }))
        << "the page that said ready was never answered";
    // A host event afterwards is posted at once; by then any second answer would be there too.
    subject_->OnBenchItems({u"b"});
    ASSERT_TRUE(WaitUntil([&] { return PostsOfType(view, "benchItems") == 1; }));
    EXPECT_EQ(PostsOfType(view, "init"), 1u);
    // Nothing went to a view id the plug-in did not have.
    EXPECT_TRUE(overlay_.control().Calls("MVX_PostMessageToView").empty() ||
                overlay_.control().Calls("MVX_PostMessageToView").front().args[0] > 0);
    helper_.reset();
    bridge_.reset();
  }
}

}  // namespace
