// The subject's notify walk: order, dead handlers, registration during a pass.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <string>
#include <vector>

#include "core/qel_event.h"

namespace {

// Appends its name to a shared log on every event it receives.
class LoggingHandler : public IQelEvent {
 public:
  LoggingHandler(std::vector<std::string>* log, std::string name) : log_(log), name_(name) {}
  void OnWindowResize(int32_t width, int32_t, int32_t) override {
    log_->push_back(name_ + ":" + std::to_string(width));
  }
  void OnBenchItems(const QelBenchList& items) override {
    log_->push_back(name_ + ":bench" + std::to_string(items.size()));
  }

 private:
  // Not owned. Handlers of one test point at the same vector, so the order of its entries is the
  // order of the calls across handlers.
  std::vector<std::string>* log_;
  std::string name_;
};

// Registers `next` with the subject during its first event.
class RegisteringHandler : public LoggingHandler {
 public:
  RegisteringHandler(std::vector<std::string>* log, QelEventSubject* subject,
                     boost::shared_ptr<IQelEvent> next)
      : LoggingHandler(log, "registrar"), subject_(subject), next_(next) {}
  void OnWindowResize(int32_t width, int32_t height, int32_t mode) override {
    // Logs before registering, so the registrar's entry stands in the log whatever the
    // registration leads to.
    LoggingHandler::OnWindowResize(width, height, mode);
    if (next_) subject_->RegisterHandler(next_);
    // Limits the registration to the first event. If the reference stayed, the event with width 5
    // would register `late` a second time and the log would gain a further entry.
    next_.reset();
  }

 private:
  QelEventSubject* subject_;
  boost::shared_ptr<IQelEvent> next_;
};

// Handlers are locals of the test bodies, so they are gone before the subject and the log they
// point to are destroyed.
class EventSubjectTest : public ::testing::Test {
 protected:
  boost::shared_ptr<LoggingHandler> Make(const std::string& name) {
    return boost::make_shared<LoggingHandler>(&log, name);
  }
  QelEventSubject subject;
  std::vector<std::string> log;
};

TEST_F(EventSubjectTest, HandlersRunInRegistrationOrderOnce) {
  auto a = Make("a");
  auto b = Make("b");
  subject.RegisterHandler(a);
  subject.RegisterHandler(b);
  subject.OnWindowResize(1, 0, 0);
  subject.OnBenchItems(QelBenchList{u"x", u"y"});
  // Each event goes through a and b before the next event starts. Bench events log the number of
  // items, here 2.
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1", "a:bench2", "b:bench2"}));
}

TEST_F(EventSubjectTest, DeadHandlerIsSkippedAndRemoved) {
  auto a = Make("a");
  auto b = Make("b");
  auto c = Make("c");
  subject.RegisterHandler(a);
  subject.RegisterHandler(b);
  subject.RegisterHandler(c);
  b.reset();
  ASSERT_EQ(QelEventSubjectTestPeer::HandlerCount(subject), 3u);
  subject.OnWindowResize(2, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a:2", "c:2"}));
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(subject), 2u);
}

TEST_F(EventSubjectTest, RegisteringADeadReferenceIsIgnored) {
  boost::weak_ptr<IQelEvent> dead;
  {
    auto gone = Make("gone");
    dead = gone;
  }
  subject.RegisterHandler(dead);
  subject.RegisterHandler(boost::weak_ptr<IQelEvent>());
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(subject), 0u);
}

// Registration does not look for duplicates: two entries for one object mean two calls per event.
TEST_F(EventSubjectTest, SameHandlerTwiceReceivesTwice) {
  auto a = Make("a");
  subject.RegisterHandler(a);
  subject.RegisterHandler(a);
  subject.OnWindowResize(3, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"a:3", "a:3"}));
}

// The successor is read after the call, so a handler added during the pass, even behind the last
// entry, hears the same event.
TEST_F(EventSubjectTest, HandlerRegisteredDuringAPassIsReachedInThatPass) {
  auto late = Make("late");
  auto registrar = boost::make_shared<RegisteringHandler>(&log, &subject, late);
  subject.RegisterHandler(registrar);
  subject.OnWindowResize(4, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"registrar:4", "late:4"}));
  // Both handlers are now ordinary entries, so this pass adds one line for each: four in all.
  subject.OnWindowResize(5, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"registrar:4", "late:4", "registrar:5", "late:5"}));
}

// A handler that releases the last owner of the one after it: the walk survives and drops it.
class KillingHandler : public IQelEvent {
 public:
  explicit KillingHandler(boost::shared_ptr<IQelEvent>* victim) : victim_(victim) {}
  // Resets the test's own variable through the pointer, while the subject is in the middle of its
  // walk.
  void OnWindowResize(int32_t, int32_t, int32_t) override { victim_->reset(); }

 private:
  boost::shared_ptr<IQelEvent>* victim_;
};

TEST_F(EventSubjectTest, HandlerReleasedDuringThePassIsRemoved) {
  boost::shared_ptr<IQelEvent> victim = Make("victim");
  auto killer = boost::make_shared<KillingHandler>(&victim);
  auto after = Make("after");
  subject.RegisterHandler(killer);
  subject.RegisterHandler(victim);
  subject.RegisterHandler(after);
  subject.OnWindowResize(6, 0, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"after:6"}));
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(subject), 2u);
}

TEST_F(EventSubjectTest, NoHandlersIsANoOp) {
  subject.OnUpdateStage(1, 2, 3, 4, 5);
  subject.OnActiveTraits(QelTraitList(2));
  subject.OnBenchItems(QelBenchList{u"a"});
  subject.OnArmyUnits(QelUnitList(1));
  subject.OnGameInfo(QelGameInfo());
  subject.OnWindowResize(1, 2, 3);
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(subject), 0u);
  EXPECT_TRUE(log.empty());
}

}  // namespace
