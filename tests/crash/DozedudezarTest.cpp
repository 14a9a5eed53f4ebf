/*
 * Tests the crash kit's shared instance through three contracts: the class operations found by
 * name in the runtime, the debug switch, and the answer given for a report left by an earlier run.
 * The last test drives one report through a table of delegates, checking both the submit answer
 * and what the delegate was told. The shared instance and debug flags outlive a single test, so
 * the tests reset what they change.
 */
#include <gtest/gtest.h>

#include "crash/CLSInternalReport.h"
#include "crash/Dozedudezar.h"
#include "kit/Dezudo.h"
#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using namespace crashlife_test;

TEST(DozedudezarTest, IsAKitTheKitFrameworkCanStart) {
  LifecycleEnvironment env;
  Dozedudezar::registerRuntimeClasses();
  auto cls = os::runtime::lookUpClass("Dozedudezar");
  ASSERT_TRUE(cls);
  EXPECT_TRUE(os::runtime::conformsTo(cls, kRUDUdoProtocol));
  auto identifier = os::runtime::classMethod<KitStringOperation>(cls, "bundleIdentifier");
  // Stops here if the lookup fails, because the next line calls the result.
  ASSERT_TRUE(identifier);
  EXPECT_EQ("com.dozedudezar.crash.ios", identifier());
  EXPECT_EQ("3.13.1", os::runtime::classMethod<KitStringOperation>(cls, "kitDisplayVersion")());
  EXPECT_EQ("140", os::runtime::classMethod<KitStringOperation>(cls, "kitBuildVersion")());
  EXPECT_TRUE(os::runtime::classMethod<KitOperation>(cls, "initializeIfNeeded"));
  EXPECT_EQ(Dozedudezar::sharedInstance(), Dozedudezar::sharedInstance());
}

TEST(DozedudezarTest, SetDebugModeAlwaysSwitchesDebugOn) {
  LifecycleEnvironment env;
  Dezudo::sharedSDK()->setDebug(false);
  // Passing false is the telling input: debugMode() must still come back true, so the argument
  // does not decide the outcome.
  Dozedudezar::sharedInstance()->setDebugMode(false);
  EXPECT_TRUE(Dozedudezar::sharedInstance()->debugMode());
  kit::setDebugEnabled(false);
  Dezudo::sharedSDK()->setDebug(false);
}

TEST(DozedudezarTest, DelegateOperationsDecideHowEarlierReportsAreHandled) {
  os::dispatch::VirtualTime time;
  LifecycleEnvironment env;
  Dozedudezar::resetForTesting();
  CLSFileManager manager(env.root() + "/crash-root");
  ASSERT_TRUE(manager.prepareForNewLaunch());
  auto report = CLSInternalReport::reportWithPath(writeEarlierReport(manager, "E1"));
  auto dozedudezar = Dozedudezar::sharedInstance();
  struct Case {
    const char* name;
    std::function<void(DozedudezarDelegate&, std::vector<std::string>&)> setUp;
    std::optional<bool> answer;  // the completion's answer; none: not called at once
    bool informed;
  };
  const Case cases[] = {
      {"no delegate", nullptr, true, false},
      {"neither report operation",
       [](DozedudezarDelegate& d, std::vector<std::string>&) { d.didDetectCrash = [] {}; }, true,
       false},
      {"only the information operation",
       [](DozedudezarDelegate& d, std::vector<std::string>& told) {
         d.didDetectReportForLastExecution = [&told](const std::shared_ptr<CLSReport>& r) {
           told.push_back(r->identifier());
         };
       },
       true, true},
      {"the deciding operation answering delete",
       [](DozedudezarDelegate& d, std::vector<std::string>& told) {
         d.didDetectReportForLastExecutionWithCompletion =
             [&told](const std::shared_ptr<CLSReport>& r, std::function<void(bool)> done) {
               told.push_back(r->identifier());
               done(false);
             };
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> told;
    std::shared_ptr<DozedudezarDelegate> delegate;
    // The "no delegate" row has an empty setUp, so delegate stays null and the null path is
    // exercised.
    if (c.setUp) {
      delegate = std::make_shared<DozedudezarDelegate>();
      c.setUp(*delegate, told);
    }
    dozedudezar->setDelegate(delegate);
    std::optional<bool> answer;
    dozedudezar->reportingControllerDidDetectReportForLastExecution(
        report, [&](bool submit) { answer = submit; });
    // Compared before the queue is drained, so the completion must already have run. An uncalled
    // completion leaves answer empty, which differs from false: the delete row passes only if
    // done(false) really arrived.
    EXPECT_EQ(c.answer, answer);
    // Drains queued work while told and answer, both captured by reference, are still in scope.
    time.runUntilIdle();
    EXPECT_EQ(c.informed ? std::vector<std::string>{"E1"} : std::vector<std::string>{}, told);
  }
  // Detaches the last row's delegate, whose callbacks refer to a told vector that no longer
  // exists.
  dozedudezar->setDelegate(nullptr);
}

}  // namespace
