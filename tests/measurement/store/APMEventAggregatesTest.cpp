/*
 * Checks the small records kept beside stored events: the per-name counters with their overflow
 * behaviour, the checks made when a record is created, and the independence of a record from the
 * buffers it was built from. The factories return null and log a code when they refuse input.
 * Reading the codes empties the list, so every comparison depends on the calls made since the
 * previous one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "measurement/store/APMEventAggregates.h"
#include "measurement/store/APMEventFilter.h"
#include "measurement/store/APMFilterResult.h"
#include "measurement/store/APMPropertyFilter.h"
#include "measurement/store/APMRawEventData.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(APMEventAggregatesTest, CountersRestartAtZeroWithTheirWarning) {
  measurement_test::MonitorLines lines;
  struct Case {
    const char* what;
    std::function<void(APMEventAggregates&)> increment;
    std::function<int32_t(const APMEventAggregates&)> count;
    int code;
  } cases[] = {
      {"lifetime", &APMEventAggregates::incrementLifetimeCount, &APMEventAggregates::lifetimeCount,
       17001},
      {"bundle", &APMEventAggregates::incrementCurrentBundleCount,
       &APMEventAggregates::currentBundleCount, 17002},
      {"session", &APMEventAggregates::incrementCurrentSessionCount,
       &APMEventAggregates::currentSessionCount, 17003},
  };
  // Each row pairs an increment with its getter, so the same steps run on all three counters. From
  // kMax - 1 the first step reaches kMax silently, the second restarts at 0 with the row's
  // warning, and the third counts on to 1. A signed overflow would be undefined behaviour, so the
  // restart has to happen before the addition.
  for (const auto& c : cases) {
    auto below = APMEventAggregates::initWithName("_e", kMax - 1, kMax - 1, kMax - 1, 5);
    ASSERT_TRUE(below);
    c.increment(*below);
    EXPECT_EQ(kMax, c.count(*below)) << c.what;
    EXPECT_TRUE(lines.codes().empty()) << c.what;
    c.increment(*below);
    EXPECT_EQ(0, c.count(*below)) << c.what;
    EXPECT_EQ(std::vector<int>{c.code}, lines.codes()) << c.what;
    c.increment(*below);
    EXPECT_EQ(1, c.count(*below)) << c.what;
  }
}

TEST(APMEventAggregatesTest, ConstructionChecksNameAndCounts) {
  measurement_test::MonitorLines lines;
  auto fresh = APMEventAggregates::initWithName("shop", 0, 0, 0, 12.5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ("shop", fresh->name());
  EXPECT_EQ(12.5, fresh->lastFireTimestamp());
  EXPECT_EQ(0, fresh->lastBundledTimestamp());
  EXPECT_FALSE(fresh->lastSampledComplexEventID());
  EXPECT_EQ(1, fresh->lastSamplingRate());
  EXPECT_FALSE(fresh->lastExemptFromSampling());
  EXPECT_EQ(0, fresh->lastBundledDay());
  // One negative count is enough for a refusal, here the second of the three.
  EXPECT_FALSE(APMEventAggregates::initWithName("shop", 0, -1, 0, 0));
  EXPECT_EQ((std::vector<int>{17000}), lines.codes());
  // Names are checked too: 41 characters log 13000 and the space in "a b" logs 13002.
  EXPECT_FALSE(APMEventAggregates::initWithName(std::string(41, 'n'), 0, 0, 0, 0));
  EXPECT_FALSE(APMEventAggregates::initWithName("a b", 0, 0, 0, 0));
  EXPECT_EQ((std::vector<int>{13000, 13002}), lines.codes());
}

TEST(APMEventAggregatesTest, RecordsCheckWhatTheyMustAndKeepCopies) {
  measurement_test::MonitorLines lines;
  auto event = APMEvent::initWithOrigin("app", false, "shop", 1, 0, {});
  EXPECT_TRUE(APMRawEventData::initWithRawEvent(event, 0, 7));
  // Row ID 0 was accepted just above, so -1 is the first value refused. The fingerprint has no
  // such limit, as the -3 below shows.
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(event, -1, 7));
  EXPECT_FALSE(APMRawEventData::initWithRawEvent(nullptr, 1, 7));
  EXPECT_EQ((std::vector<int>{28001, 28000}), lines.codes());
  auto stored = APMRawEventData::initWithRawEvent(event, 12, -3);
  // Compares pointers: the record shares the event with its caller and does not clone it.
  EXPECT_EQ(event, stored->rawEvent());
  EXPECT_EQ(12, stored->rowID());
  EXPECT_EQ(-3, stored->metadataFingerprint());

  os::Data data = {1, 2, 3};
  std::string name = "shop";
  APMEventFilter filter(4, 5, name, data, true);
  APMPropertyFilter property(4, 6, name, data, false);
  APMFilterResult result(4, data, os::Data{9});
  // Changing the sources after construction makes the checks below fail if a record merely refers
  // to the caller's buffer or string.
  data[0] = 0;
  name[0] = 'x';
  EXPECT_EQ((os::Data{1, 2, 3}), filter.data());
  EXPECT_EQ("shop", filter.eventName());
  EXPECT_TRUE(filter.isSessionScoped());
  EXPECT_EQ(5, filter.filterID());
  EXPECT_EQ((os::Data{1, 2, 3}), property.data());
  EXPECT_EQ("shop", property.propertyName());
  EXPECT_FALSE(property.isSessionScoped());
  EXPECT_EQ((os::Data{1, 2, 3}), result.currentResults());
  EXPECT_EQ((os::Data{9}), result.previousResults());
  EXPECT_EQ(4, result.audienceID());
}

}  // namespace
