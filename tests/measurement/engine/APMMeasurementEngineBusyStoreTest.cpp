// The measurement database taken by another process (python's sqlite3 with
// an exclusive lock) while the engine runs, on the virtual clock and against
// the loopback measurement service: what comes meanwhile is kept, the
// console hears of it once, the file is tried again on the engine's clock,
// and once it is let go everything is stored and uploaded exactly once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/measurement/engine/UploadHarness.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using engine_test::EngineHarness;
using engine_test::UploadHarness;

// Every uploaded event's name, in upload order.
std::vector<std::string> uploadedNames(services::MeasurementService& service) {
  std::vector<std::string> names;
  for (const auto& batch : service.batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      for (const auto* event : bundle->messages("events")) {
        names.push_back(event->stringValue("name"));
      }
    }
  }
  return names;
}

size_t occurrencesOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(APMMeasurementEngineBusyStoreTest, AStoreTakenMidRunKeepsEverythingAndUploadsItOnceFree) {
  UploadHarness h;
  auto engine = h.start();
  ASSERT_TRUE(engine);
  APMAnalytics::logEventWithName("before", {});
  h.time().runUntilIdle();
  morvi_test::ScopedTempDir dir("busy mid run");
  morvi_test::StderrCapture console(dir.path() / "stderr");
  const std::string path = EngineHarness::databasePath();
  morvi_test::SqliteLock lock(path);
  ASSERT_TRUE(lock.held());

  // Events, a user property and the upload (due 15 s after the first
  // event) all meet the file held; the tries after 1, 2, 4 and 8 s too.
  for (int i = 1; i <= 5; ++i) {
    APMAnalytics::logEventWithName("held_" + std::to_string(i), {});
    h.time().advance(1);
  }
  APMAnalytics::setUserPropertyString(APMObject(os::Value("blue")), "colour");
  h.time().runUntilIdle();
  EXPECT_TRUE(engine->isAwaitingStore());
  h.advanceAndSettle(20);
  EXPECT_TRUE(engine->isAwaitingStore());
  EXPECT_TRUE(h.service().batches().empty());

  // Let go: the next try (16 s after the one before) stores what was kept
  // and schedules the upload anew.
  lock.release();
  h.advanceAndSettle(16);
  EXPECT_FALSE(engine->isAwaitingStore());
  auto left = [] {
    return EngineHarness::query(
               "SELECT (SELECT count(*) FROM queue) + (SELECT count(*) FROM raw_events)")
        .at(0);
  };
  for (int step = 0; step < 10 && left() != "0"; ++step) h.advanceAndSettle(30);
  EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM raw_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM queue"), std::vector<std::string>{"0"});

  std::vector<std::string> ours;
  for (const auto& name : uploadedNames(h.service())) {
    if (name == "before" || name.rfind("held_", 0) == 0) ours.push_back(name);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"before", "held_1", "held_2", "held_3", "held_4",
                                            "held_5"}));
  EXPECT_EQ(EngineHarness::query("SELECT value FROM user_attributes WHERE name = 'colour'"),
            std::vector<std::string>{"blue"});

  const std::string said = console.text();
  EXPECT_EQ(occurrencesOf(said, "measurement: the event store " + path +
                                    " cannot be used now (database is locked); events are kept "
                                    "and it is tried again in 1 s\n"),
            1u)
      << said;
  EXPECT_EQ(occurrencesOf(said, "cannot be"), 1u) << said;
  EXPECT_EQ(occurrencesOf(said, "measurement: the event store " + path + " can be used again; "),
            1u)
      << said;
}

}  // namespace
