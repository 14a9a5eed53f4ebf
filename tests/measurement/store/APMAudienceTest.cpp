/*
 * Drives an audience evaluator against a real database under a temporary root. A configuration
 * goes in through updateAudiences, events and user properties are then evaluated against the
 * stored filters, and the outcome is read back from the stored result row of the audience. That
 * row holds two lists of 64-bit words indexed by filter ID: a status bit says the answer is known,
 * and the results bit at the same place says what it is. The return value of an evaluation tells
 * whether it ran, not whether a filter matched, so tests check both. Settings go through a
 * process-wide configuration object and have to be reset after a test.
 */
#include <gtest/gtest.h>

#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMAudience.h"
#include "measurement/store/APMPBMessageClass.h"
#include "measurement/store/APMPBResultData.h"
#include "os/foundation/Container.h"
#include "tests/measurement/store/FilterBuilders.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using measurement_test::eventFilter;
using measurement_test::EventFilterSpec;
using measurement_test::filterWith;
using measurement_test::MonitorLines;
using measurement_test::numberFilter;
using measurement_test::propertyFilter;
using measurement_test::PropertyFilterSpec;
using measurement_test::stringFilter;

// A repeated field is set when its list has entries, so an audience built from two empty lists
// carries neither field; the "no filters" case below is made that way. The typed pointers are
// first copied into a vector of NanoObject, the element type handed to NanoSetRepeated.
std::shared_ptr<APMPBAudience> audience(
    int32_t id, std::vector<std::shared_ptr<APMPBEventFilter>> events,
    std::vector<std::shared_ptr<APMPBPropertyFilter>> properties = {}) {
  auto a = APMPBAudience::initWithMessageInfo();
  NanoSetInt32(a.get(), APMPBAudience::kAudienceId, id);
  if (!events.empty()) {
    std::vector<NanoObject> items(events.begin(), events.end());
    NanoSetRepeated(a.get(), APMPBAudience::kEventFilters, items);
  }
  if (!properties.empty()) {
    std::vector<NanoObject> items(properties.begin(), properties.end());
    NanoSetRepeated(a.get(), APMPBAudience::kPropertyFilters, items);
  }
  return a;
}

APMParameters params(std::initializer_list<std::pair<const char*, APMValuePtr>> list) {
  APMParameters out;
  for (const auto& [k, v] : list) out[k] = v;
  return out;
}

class APMAudienceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is switched before the database is opened, so that the file opened next is looked
    // up under the temporary root and not among the results of an earlier test.
    os::Container::useTemporaryRoot();
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_TRUE(database_);
    audience_ = std::make_unique<APMAudience>(database_);
  }
  void TearDown() override {
    // The configuration is a singleton that outlives the fixture: without this reset, a switch or
    // limit set by one test would still hold in the next.
    APMRemoteConfig::defaultInstance()->setCachedValueByRemoteConfigKeys(nullptr);
  }

  // Copies the current settings into a new cache, adds one key and puts the new cache in place of
  // the old, so settings made earlier in the same test are kept. Values are given as text, also
  // for numbers and switches.
  static void setSetting(const char* key, const char* value) {
    auto config = APMRemoteConfig::defaultInstance();
    auto cache = std::make_shared<VARUvireroRodovezozo>();
    cache->setDictionary(config->cachedValueByRemoteConfigKeys()->dictionary());
    cache->setObject(os::Value(value), key);
    config->setCachedValueByRemoteConfigKeys(cache);
  }

  // The stored bits of one filter: nothing when unknown, else true or false.
  APMFilterAnswer bit(int32_t audienceID, int32_t filterID) {
    // The row is read from the database on each call, so the answer is what was persisted. A
    // missing row, data that cannot be decoded and a clear status bit all come back as "unknown";
    // use storedText to tell them apart.
    auto result = database_->filterResultForAudienceID(audienceID, nullptr);
    if (!result) return std::nullopt;
    auto data = APMPBResultData::initWithBuffer(result->currentResults());
    if (!data) return std::nullopt;
    // The lists may be shorter than the filter ID needs. A word past the end counts as zero, which
    // makes its filters unknown. Filter 99 is looked up in word 99 / 64 = 1.
    auto word = [&](int32_t slot) -> uint64_t {
      auto list = NanoGetRepeated(data.get(), slot).value_or(std::vector<NanoObject>{});
      size_t w = static_cast<size_t>(filterID / 64);
      return w < list.size() ? list[w].value.asUInt64() : 0;
    };
    // The one has to be 64 bits wide, as shifting a plain int by 32 or more is undefined. Filter
    // 99 gives 99 % 64 = 35, so bit 35. The filter ID must not be negative, since the remainder
    // and with it the shift would be negative too.
    uint64_t mask = uint64_t{1} << (filterID % 64);
    if (!(word(APMPBResultData::kStatus) & mask)) return std::nullopt;
    return (word(APMPBResultData::kResults) & mask) != 0;
  }

  // Gives the whole stored result as protobuf text, or an empty string when the audience has no
  // row. Tests use it where the timestamps or the exact words matter, which bit() does not show.
  std::string storedText(int32_t audienceID) {
    auto result = database_->filterResultForAudienceID(audienceID, nullptr);
    return result ? measurement_test::judge(result->currentResults(), "ResultData") : "";
  }

  // Builds the aggregates from the given lifetime count instead of counting calls, so a test can
  // claim any history for an event. Without a cache the call gets an empty map of its own that is
  // dropped on return; a test that follows sequence times across events has to pass the same map
  // each time.
  bool event(const std::string& name, const APMParameters& p, double t,
             APMSequenceTimestampsCacheMap* cache = nullptr, int32_t lifetimeCount = 1) {
    auto aggregates = APMEventAggregates::initWithName(name, lifetimeCount, 0, 0, t);
    APMSequenceTimestampsCacheMap local;
    return audience_->evaluateFiltersForEventName(name, p, aggregates.get(), t,
                                                  cache ? cache : &local);
  }

  std::shared_ptr<APMDatabase> database_;
  std::unique_ptr<APMAudience> audience_;
};

// Filters 0 and 1 share one condition and differ in being static or dynamic, as do the property
// filters 4 and 3. Any difference in their answers therefore comes from the kind of filter and not
// from the condition.
TEST_F(APMAudienceTest, StaticDynamicAndSequenceFiltersOverAScriptedStream) {
  auto levelAbove = [](const char* v) {
    return std::vector{filterWith(numberFilter(kAPMComparisonGreaterThan, v), nullptr, "level")};
  };
  ASSERT_TRUE(audience_->updateAudiences({audience(
      1,
      {eventFilter({.filterID = 0, .eventName = "level_up", .parameters = levelAbove("5")}),
       eventFilter({.filterID = 1,
                    .eventName = "level_up",
                    .parameters = levelAbove("5"),
                    .dynamic = true}),
       eventFilter({.filterID = 2, .eventName = "level_up", .sequence = true})},
      {propertyFilter({.filterID = 3,
                       .propertyName = "tier",
                       .filter = filterWith(nullptr, stringFilter(kAPMMatchExact, "gold")),
                       .dynamic = true}),
       propertyFilter({.filterID = 4,
                       .propertyName = "tier",
                       .filter = filterWith(nullptr, stringFilter(kAPMMatchExact, "gold"))})})}));
  // One map serves all events of this test, because the sequence times of filter 2 gather in it
  // and are compared at the end.
  APMSequenceTimestampsCacheMap cache;
  // Below the threshold: known and false.
  ASSERT_TRUE(event("level_up", params({{"level", APMValue::initWithInt64(3)}}), 1000.5, &cache));
  EXPECT_EQ(false, bit(1, 0));
  EXPECT_EQ(false, bit(1, 1));
  // The sequence filter has no parameter condition, so it matches on the event name alone, even
  // where the level is too low for the other two.
  EXPECT_EQ(true, bit(1, 2));
  // Above: both true; the dynamic one records its time.
  ASSERT_TRUE(event("level_up", params({{"level", APMValue::initWithInt64(9)}}), 1010.9, &cache));
  EXPECT_EQ(true, bit(1, 0));
  EXPECT_EQ(true, bit(1, 1));
  // A missing parameter is unknown and changes nothing.
  ASSERT_TRUE(event("level_up", {}, 1020, &cache));
  EXPECT_EQ(true, bit(1, 0));
  EXPECT_EQ(true, bit(1, 1));
  // Static stays true; dynamic event filters stay true; an earlier time
  // does not move the dynamic time back.
  ASSERT_TRUE(event("level_up", params({{"level", APMValue::initWithInt64(1)}}), 1005, &cache));
  EXPECT_EQ(true, bit(1, 0));
  EXPECT_EQ(true, bit(1, 1));
  // The match at 1010.9 is stored as the whole second 1010. The later event at 1020 had no level
  // and the one at 1005 was below the threshold, so neither replaced it.
  EXPECT_NE(std::string::npos,
            storedText(1).find("dynamic_filter_timestamps {\n  filter_id: 1\n  timestamp: 1010\n}"))
      << storedText(1);
  // Sequence times: in the order matched, one per whole second after the
  // last one held.
  ASSERT_TRUE(event("level_up", {}, 1020.7, &cache));
  ASSERT_TRUE(event("level_up", {}, 1020.2, &cache));
  // A new time is compared with the last entry, not with the whole list. 1005 follows 1020
  // although it is earlier; 1020.7 is then kept because the last entry is 1005, while 1020.2 falls
  // in the same second as 1020.7 and is dropped.
  EXPECT_EQ((std::vector<double>{1000.5, 1010.9, 1020, 1005, 1020.7}),
            cache.at(1)->sequenceTimestampsForFilterID(2).value());

  // A dynamic property filter follows the value; a static one stays true.
  auto tier = [](const char* v, double t) {
    return std::make_shared<APMUserAttribute>("app", "tier", APMValue::initWithString(v), t);
  };
  // The value is "Gold" and the filter says "gold": the exact match expected here ignores case.
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(*tier("Gold", 1100)));
  EXPECT_EQ(true, bit(1, 3));
  EXPECT_EQ(true, bit(1, 4));
  ASSERT_TRUE(audience_->evaluateFiltersForUserProperty(*tier("silver", 1200)));
  EXPECT_EQ(false, bit(1, 3));
  EXPECT_EQ(true, bit(1, 4));
}

TEST_F(APMAudienceTest, EventCountFiltersReadTheAggregates) {
  // The condition is "greater than 2" on the count. A lifetime count of 2 gives a known false and
  // 3 gives true, although the test sends just two events, so the number comes from the
  // aggregates.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(2, {eventFilter({.filterID = 0,
                                 .eventName = "_s",
                                 .countFilter = numberFilter(kAPMComparisonGreaterThan, "2")})})}));
  ASSERT_TRUE(event("_s", {}, 10, nullptr, /*lifetimeCount=*/2));
  EXPECT_EQ(false, bit(2, 0));
  ASSERT_TRUE(event("_s", {}, 20, nullptr, /*lifetimeCount=*/3));
  EXPECT_EQ(true, bit(2, 0));
}

// A main event announces its children by count, and each child refers back to it by the shared
// _eid. The child is evaluated under the name in its _en parameter, with the main event's
// parameters overlaid by its own, and lowers the stored count by one. The last child removes the
// stored main event.
TEST_F(APMAudienceTest, ComplexEventChildrenAreEvaluatedAsTheMainEvent) {
  ASSERT_TRUE(audience_->updateAudiences({audience(
      3, {eventFilter(
             {.filterID = 5,
              .eventName = "buy",
              .parameters = {filterWith(nullptr, stringFilter(kAPMMatchExact, "red"), "color")},
              .dynamic = true})})}));
  auto make = [](const char* name, APMObjectMap p, double t) {
    return APMEvent::initWithOrigin("app", false, name, t, 0, p);
  };
  // The main event is kept under ID 77 with three children to come. It is also evaluated by
  // itself, and "blue" makes filter 5 known and false.
  auto main = make("buy", {{"_eid", int64_t{77}}, {"_epc", int64_t{3}}, {"color", "blue"}}, 100);
  ASSERT_TRUE(main);
  ASSERT_TRUE(audience_->evaluateFiltersForEvent(*main, nullptr, nullptr));
  EXPECT_EQ(false, bit(3, 5));
  auto child = [&](const char* color) {
    return make("_ep", {{"_eid", int64_t{77}}, {"_en", "buy"}, {"color", color}}, 101);
  };
  ASSERT_TRUE(audience_->evaluateFiltersForEvent(*child("green"), nullptr, nullptr));
  // The count goes from 3 to 2 with the first child. "green" does not match either, so the answer
  // stays false.
  EXPECT_EQ(2, database_->mainEventAndChildCountPairWithEventID(77, nullptr)->childCount);
  EXPECT_EQ(false, bit(3, 5));
  ASSERT_TRUE(audience_->evaluateFiltersForEvent(*child("red"), nullptr, nullptr));
  EXPECT_EQ(1, database_->mainEventAndChildCountPairWithEventID(77, nullptr)->childCount);
  EXPECT_EQ(true, bit(3, 5));  // the child's value wins over the main event's
  ASSERT_TRUE(audience_->evaluateFiltersForEvent(*child("blue"), nullptr, nullptr));
  os::ErrorPtr error;
  // The third child took the count to zero and the row is gone. The error is checked separately
  // because an empty answer alone could also mean that the read failed.
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(77, &error));
  EXPECT_FALSE(error);
  // A child without its main event is skipped with a warning.
  MonitorLines lines;
  // The skipped child still returns true: a missing main event is reported through the monitor but
  // is not a failure for the caller.
  EXPECT_TRUE(audience_->evaluateFiltersForEvent(*child("red"), nullptr, nullptr));
  EXPECT_EQ(std::vector<int>{6031}, lines.codes());
}

TEST_F(APMAudienceTest, SessionClearingAndBundlingSendOnlyChanges) {
  // Scoping depends on this setting, so it is switched on before the audiences are stored and
  // evaluated. Audience 4 mixes a scoped filter with an ordinary one, while audience 5 has nothing
  // but a scoped one, which gives the two outcomes of the clearing below.
  setSetting("measurement.audience.scoped_filters", "1");
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(4, {eventFilter({.filterID = 0, .eventName = "_s", .sessionScoped = true}),
                    eventFilter({.filterID = 1, .eventName = "_e"})}),
       audience(5, {eventFilter({.filterID = 0, .eventName = "_s", .sessionScoped = true})})}));
  ASSERT_TRUE(event("_s", {}, 50));
  ASSERT_TRUE(event("_e", {}, 60));
  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> sent;
  // Collecting results is not a pure read. It also records what was handed out, which is why the
  // same call without any new event answers differently the second time: the audiences are no
  // longer new.
  ASSERT_TRUE(audience_->resultsForBundling(&sent));
  ASSERT_EQ(2u, sent->size());
  for (const auto& leaf : *sent) {
    EXPECT_TRUE(NanoGetBool(leaf.get(), APMPBAudienceLeafFilterResult::kNewAudience));
    EXPECT_FALSE(NanoHasField(leaf.get(), APMPBAudienceLeafFilterResult::kPreviousData));
  }
  // Unchanged: sent again with current data only.
  ASSERT_TRUE(audience_->resultsForBundling(&sent));
  ASSERT_EQ(2u, sent->size());
  for (const auto& leaf : *sent) {
    EXPECT_FALSE(NanoGetBool(leaf.get(), APMPBAudienceLeafFilterResult::kNewAudience));
    EXPECT_FALSE(NanoHasField(leaf.get(), APMPBAudienceLeafFilterResult::kPreviousData));
  }
  // A new session clears the scoped bits: audience 5 had nothing else and
  // loses its result; audience 4 keeps filter 1 and carries previous data.
  ASSERT_TRUE(audience_->clearEvaluationResultsForSessionScopedFilters());
  EXPECT_FALSE(database_->filterResultForAudienceID(5, nullptr));
  // Clearing takes away the status bit as well as the answer, so the scoped filter becomes
  // unknown, not false, until it is evaluated again.
  EXPECT_EQ(std::nullopt, bit(4, 0));
  EXPECT_EQ(true, bit(4, 1));
  ASSERT_TRUE(audience_->resultsForBundling(&sent));
  ASSERT_EQ(1u, sent->size());
  EXPECT_EQ(4, NanoGetInt32(sent->front().get(), APMPBAudienceLeafFilterResult::kAudienceId));
  // Previous data is attached because the current bits differ from those last handed out: bits 0
  // and 1 then, bit 1 alone now.
  EXPECT_TRUE(NanoHasField(sent->front().get(), APMPBAudienceLeafFilterResult::kPreviousData));

  // The stored results survive a restart and are read by an independent
  // judge: python3's sqlite3 reads the row, protoc decodes it.
  const std::string path = database_->sqliteStore()->databasePath();
  audience_.reset();
  database_.reset();
  database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
  ASSERT_TRUE(database_);
  EXPECT_EQ(true, bit(4, 1));
  // The blob is written raw to standard output and handed on byte for byte. Standard error is kept
  // apart, as a stray message mixed into the output would spoil the decoding.
  auto row = morvi_test::runTool(
      {"/usr/bin/python3", "-c",
       std::string("import sqlite3, sys\n"
                   "c = sqlite3.connect(sys.argv[1])\n"
                   "r = c.execute('SELECT current_results FROM audience_filter_values "
                   "WHERE audience_id = 4').fetchone()\n"
                   "sys.stdout.buffer.write(r[0])"),
       path},
      {}, /*mergeStderr=*/false);
  ASSERT_EQ(0, row.exitCode());
  // The value 2 is bit 1 alone: filter 1 is known and true, and nothing is left of the cleared
  // filter 0.
  EXPECT_EQ("status: 2\nresults: 2\n",
            measurement_test::judge(os::Data(row.output.begin(), row.output.end()), "ResultData"));
}

TEST_F(APMAudienceTest, NewConfigurationReplacesFiltersAndEnforcesLimits) {
  MonitorLines lines;
  auto simple = [](int32_t id, int32_t filterID = 0, const char* name = "_s") {
    return audience(id, {eventFilter({.filterID = filterID, .eventName = name})});
  };
  ASSERT_TRUE(audience_->updateAudiences({simple(1), simple(2, 0, "_e")}));
  ASSERT_TRUE(event("_s", {}, 1));
  ASSERT_TRUE(event("_e", {}, 1));

  // Audience 2 is gone: its filters go, its result stays (under the result limit).
  ASSERT_TRUE(audience_->updateAudiences({simple(1, 0, "first_open")}));
  EXPECT_TRUE(database_->eventFiltersForEventName("_e", nullptr)->empty());
  EXPECT_EQ(1u, database_->eventFiltersForEventName("_f", nullptr)->size())
      << "a public event name is stored under its internal one";
  // Dropping an audience from the configuration does not drop its answers. They are removed once
  // the number of results passes the limit, which the test on stale results covers.
  EXPECT_TRUE(database_->filterResultForAudienceID(2, nullptr));
  lines.take();

  // One configuration that must be refused, with the error code expected for it. In these cases 9
  // stands for a fault of the audience as a whole, 10 for a fault in one filter and 11 for an ID
  // shared by an event filter and a property filter.
  struct Row {
    const char* what;
    std::shared_ptr<APMPBAudience> audience;
    int64_t code;
  };
  std::vector<std::shared_ptr<APMPBEventFilter>> eleven;
  // The IDs run from 0 to 10, and ID 10 alone would give code 10. The 9 expected for this list
  // shows that the number of filters is judged before their IDs.
  for (int i = 0; i < 11; ++i) eleven.push_back(eventFilter({.filterID = i, .eventName = "_s"}));
  std::vector<std::shared_ptr<APMPBFilter>> manyParameters(
      26, filterWith(numberFilter(kAPMComparisonEqual, "1"), nullptr, "p"));
  // Two equal number filters with float matching: one is used as a count filter, where it is
  // refused, the other as a parameter filter, where it is accepted. The flag is thus judged by the
  // place it is used in.
  auto floatCount = numberFilter(kAPMComparisonEqual, "1");
  NanoSetBool(floatCount.get(), APMPBNumberFilter::kMatchAsFloat, true);
  auto floatParameter = numberFilter(kAPMComparisonEqual, "1");
  NanoSetBool(floatParameter.get(), APMPBNumberFilter::kMatchAsFloat, true);
  const Row rows[] = {
      {"negative audience", simple(-1), 9},
      {"no filters", audience(7, {}), 9},
      {"eleven filters", audience(7, eleven), 9},
      {"negative filter ID", simple(7, -1), 10},
      {"filter ID 10", simple(7, 10), 10},
      {"shared filter ID",
       audience(7, {eventFilter({.filterID = 3, .eventName = "_s"})},
                {propertyFilter(
                    {.filterID = 3,
                     .propertyName = "p",
                     .filter = filterWith(numberFilter(kAPMComparisonEqual, "1"), nullptr)})}),
       11},
      {"float count filter",
       audience(7, {eventFilter({.eventName = "_s", .countFilter = floatCount})}), 10},
      {"26 parameter filters",
       audience(7, {eventFilter({.eventName = "_s", .parameters = manyParameters})}), 10},
      {"bad expression",
       audience(7, {eventFilter({.eventName = "_s",
                                 .parameters = {filterWith(
                                     nullptr, stringFilter(kAPMMatchRegexp, "(("), "p")}})}),
       10},
  };
  // Each case is tried twice: directly, to see the error code, and as part of a configuration,
  // where the fault must not take the valid audience 8 down with it.
  for (const auto& row : rows) {
    os::ErrorPtr error;
    EXPECT_FALSE(APMAudience::isValidAudienceProto(*row.audience, {}, &error)) << row.what;
    ASSERT_TRUE(error) << row.what;
    EXPECT_EQ(row.code, error->code) << row.what;
    // Refused audiences are skipped; the others of the configuration stored.
    ASSERT_TRUE(audience_->updateAudiences({row.audience, simple(8)})) << row.what;
    // Exactly one filter is left. The refused audience added none, and the filter of audience 8
    // from the round before was replaced, not added to.
    EXPECT_EQ(1u, database_->eventFiltersForEventName("_s", nullptr)->size()) << row.what;
  }
  os::ErrorPtr error;
  EXPECT_TRUE(APMAudience::isValidAudienceProto(
      *audience(7, {eventFilter({.eventName = "_s",
                                 .parameters = {filterWith(floatParameter, nullptr, "p")}})}),
      {}, &error));
  os::ErrorPtr duplicate;
  // The second argument holds the audience IDs already accepted. The audience is valid by itself
  // and is refused because 8 is among them.
  EXPECT_FALSE(APMAudience::isValidAudienceProto(*simple(8), {8}, &duplicate));
  EXPECT_EQ(9, duplicate->code);

  // Too many audiences: nothing changes, and the answer is yes.
  std::vector<std::shared_ptr<APMPBAudience>> many;
  // All 51 audiences, with IDs 100 to 150, are valid one by one. The configuration is refused as a
  // whole instead of being cut to the limit, so the single filter of audience 8 is still there
  // afterwards.
  for (int i = 0; i < 51; ++i) many.push_back(simple(100 + i));
  // The refused cases above reported lines of their own; they are dropped so that the next check
  // sees the one line of this call.
  lines.take();
  EXPECT_TRUE(audience_->updateAudiences(many));
  EXPECT_EQ(std::vector<int>{6008}, lines.codes());
  EXPECT_EQ(1u, database_->eventFiltersForEventName("_s", nullptr)->size());
}

TEST_F(APMAudienceTest, StaleResultsAreDeletedOnlyOverTheLimit) {
  // Four results against a limit of three: the limit is passed from the start, so whether a result
  // stays depends on which configurations name its audience.
  setSetting("measurement.audience.filter_result_max_count", "3");
  std::vector<std::shared_ptr<APMPBAudience>> four;
  for (int i = 1; i <= 4; ++i) four.push_back(audience(i, {eventFilter({.eventName = "_s"})}));
  ASSERT_TRUE(audience_->updateAudiences(four));
  ASSERT_TRUE(event("_s", {}, 1));
  ASSERT_EQ(4u, database_->allFilterResults(nullptr)->size());
  // Audiences 1 and 2 are kept by the new configuration, 3 and 4 by the old
  // one this time; the next change deletes what neither holds.
  ASSERT_TRUE(audience_->updateAudiences({four[0], four[1]}));
  EXPECT_EQ(4u, database_->allFilterResults(nullptr)->size());
  ASSERT_TRUE(audience_->updateAudiences({four[0]}));
  auto left = database_->allFilterResults(nullptr);
  // The configuration being replaced named 1 and 2 and the new one names 1, so results 3 and 4 are
  // held by neither and go. Result 2 lives one change longer than its audience.
  EXPECT_EQ(2u, left->size());
  EXPECT_TRUE(left->count(1) && left->count(2));
}

TEST_F(APMAudienceTest, FilterIDsOutsideTheResultNeverIndexOutOfIt) {
  // Rows as another version (or damage) may have left them.
  auto data = eventFilter({.eventName = "_s"})->protoBuffer().value();
  std::vector<std::shared_ptr<APMEventFilter>> rows;
  // The rows are written straight to the database, past the checks of updateAudiences. The IDs sit
  // around the edges: 63 and 64 on both sides of a word boundary, 99 as the last ID that gets a
  // bit and 100 as the first that does not, then the extremes of the type.
  for (int32_t id : {-1, -64, 63, 64, 99, 100, 1000, INT32_MAX, INT32_MIN}) {
    rows.push_back(std::make_shared<APMEventFilter>(9, id, "_s", data, false));
  }
  ASSERT_TRUE(database_->updateEventFilters(rows, nullptr));
  ASSERT_TRUE(event("_s", {}, 1));
  EXPECT_EQ(true, bit(9, 63));
  EXPECT_EQ(true, bit(9, 64));
  EXPECT_EQ(true, bit(9, 99));
  // Bit 63 of word 0; bits 0 (filter 64) and 35 (filter 99) of word 1.
  EXPECT_EQ(
      "status: 9223372036854775808\nstatus: 34359738369\nresults: 9223372036854775808\n"
      "results: 34359738369\n",
      storedText(9));
  for (int32_t id : {-1, 100, 1000, INT32_MAX, INT32_MIN}) {
    auto result = database_->filterResultForAudienceID(9, nullptr);
    EXPECT_FALSE(APMAudience::isFilterResult(result.get(), id)) << id;
    // An ID without a place in the result gives back the same bytes, so the caller can store the
    // answer without a check of its own.
    auto updated = APMAudience::updatedFilterResultWithFilterID(id, 9, result.get(), true,
                                                                std::nullopt, std::nullopt);
    EXPECT_EQ(result->currentResults(), updated->currentResults()) << id;
  }
  // Filter 70 of a one-word result grows both lists to two words.
  auto grown = APMAudience::updatedFilterResultWithFilterID(
      70, 1, APMAudience::updatedFilterResultWithFilterID(3, 1, nullptr, true, {}, {}).get(), true,
      {}, {});
  // Filter 3 is set first, on a null result, which starts a fresh one: 1 << 3 = 8 in word 0.
  // Filter 70 then needs word 1, where 70 - 64 = 6 gives 1 << 6 = 64. The first word is carried
  // over unchanged.
  EXPECT_EQ("status: 8\nstatus: 64\nresults: 8\nresults: 64\n",
            measurement_test::judge(grown->currentResults(), "ResultData"));
}

TEST_F(APMAudienceTest, WireUserPropertiesNeedAUsableValue) {
  // The property has a name and a time but its value sits in float_value alone, which does not
  // count as usable here. The evaluation returns false and reports 6039.
  auto property = APMPBUserAttribute::initWithBuffer(measurement_test::protocEncode(
      "set_timestamp_millis: 5000 name: \"tier\" float_value: 1.5", "UserAttribute"));
  ASSERT_TRUE(property);
  MonitorLines lines;
  EXPECT_FALSE(audience_->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt));
  EXPECT_EQ(std::vector<int>{6039}, lines.codes());
}

TEST_F(APMAudienceTest, SwitchesAndSequenceTimesInTheBundle) {
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(6, {eventFilter({.filterID = 0, .eventName = "_s", .sequence = true}),
                    eventFilter({.filterID = 1, .eventName = "_s", .dynamic = true})})}));
  APMSequenceTimestampsCacheMap cache;
  ASSERT_TRUE(event("_s", {}, 100, &cache));
  ASSERT_TRUE(event("_s", {}, 200, &cache));
  // Both filters matched twice and differ in what they remember: the dynamic one holds its latest
  // time, the sequence one the full list. The value 3 is bits 0 and 1.
  EXPECT_EQ(
      "status: 3\nresults: 3\ndynamic_filter_timestamps {\n  filter_id: 1\n  timestamp: 200\n}\n"
      "sequence_filter_timestamps {\n  filter_id: 0\n  eval_timestamps: 100\n  eval_timestamps: "
      "200\n}\n",
      storedText(6));
  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> sent;
  ASSERT_TRUE(audience_->resultsForBundling(&sent));
  // Unchanged since the last bundle: the first sequence entry is cut to its
  // last time.
  ASSERT_TRUE(audience_->resultsForBundling(&sent));
  ASSERT_EQ(1u, sent->size());
  // The bundled entry carries its current data as a nested message, which needs the message class
  // to be read and a cast to the concrete type before it can be encoded again for the judge.
  auto current = std::dynamic_pointer_cast<APMPBResultData>(
      NanoGetMessage(sent->front().get(), APMPBAudienceLeafFilterResult::kCurrentData,
                     APMPBMessageClass<APMPBResultData>()));
  ASSERT_TRUE(current);
  EXPECT_NE(std::string::npos,
            measurement_test::judge(measurement_test::encoded(*current), "ResultData")
                .find("sequence_filter_timestamps {\n  filter_id: 0\n  eval_timestamps: 200\n}"));

  // With dynamic filters off, the stored times go at the audience's next
  // update.
  setSetting("measurement.audience.dynamic_filters", "0");
  // Filter 2 listens to "_e", so that the next event updates the audience's row without evaluating
  // filters 0 and 1 again. Whatever happens to their times then comes from the setting and not
  // from a new match.
  ASSERT_TRUE(audience_->updateAudiences(
      {audience(6, {eventFilter({.filterID = 0, .eventName = "_s", .sequence = true}),
                    eventFilter({.filterID = 1, .eventName = "_s", .dynamic = true}),
                    eventFilter({.filterID = 2, .eventName = "_e"})})}));
  ASSERT_TRUE(event("_e", {}, 300));
  // The value 7 is bits 0 to 2. The answers of filters 0 and 1 are kept; just the times are gone,
  // those of the sequence filter as well as the dynamic one.
  EXPECT_EQ("status: 7\nresults: 7\n", storedText(6));
}

}  // namespace
