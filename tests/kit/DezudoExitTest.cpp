// A program that ends while queues keep asking for the kit's shared instance
// (as the crash reporter's and the event kit's queues do) and the kit starts:
// status 0 within the bound, no sanitizer report, each end step once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "kit/Dezudo.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "tests/support/ExitChild.h"

namespace {

std::atomic<long> gAsked{0};

void keepAsking(const os::dispatch::QueuePtr& queue) {
  queue->async([queue] {
    if (Dezudo::sharedSDK()) gAsked.fetch_add(1);
    (void)Dezudo::isDozedudezarCollectionEnabled();
    keepAsking(queue);
  });
}

TEST(ExitChild, EndsWhileQueuesAskForTheSharedInstance) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  os::Container::useTemporaryRoot();
  // Nothing leaves the machine: the settings service is a closed port.
  setenv("SettingsEndpoint", "https://127.0.0.1:9", 1);
  os::dispatch::addEndStep("test.first", [] {});
  os::dispatch::addEndStep("test.second", [] {});
  Dezudo::registerRuntimeClasses();
  for (const char* label : {"crash reporter", "event kit", "kit", "other"}) {
    keepAsking(os::dispatch::Queue::serial(label));
  }
  keepAsking(os::dispatch::Queue::global());
  os::dispatch::Queue::global()->async([] {
    try {
      Dezudo::withNames({"Dozedudezar"});
    } catch (...) {
      // A start without an app bundle may refuse; the queues still ask.
    }
  });
  ASSERT_TRUE(os::dispatch::waitUntil([] { return gAsked.load() >= 1000; }, 60));
  os::dispatch::exitProcess(0);
}

TEST(DezudoExitTest, QueuesAskingForTheSharedInstanceWhileTheProgramEnds) {
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    const auto r = morvi_test::runExitChild("ExitChild.EndsWhileQueuesAskForTheSharedInstance");
    const std::string& out = r.tool.output;
    morvi_test::expectCleanEnd(r);
    for (const char* step : {"test.first", "test.second", "foundation.temporaryRoots"}) {
      EXPECT_EQ(morvi_test::countOf(out, std::string("exit: end step ") + step + "\n"), 1) << out;
    }
    EXPECT_LT(out.find("end step test.second"), out.find("end step test.first")) << out;
  }
}

}  // namespace
