/*
 * Exercises the database's storage of audience filters, filter results, complex events and
 * conditional user properties. Each test gets a fresh database under a temporary root and a
 * virtual clock, writes through the APMDatabase methods and reads back through them. Where a test
 * needs a row in an older or damaged form, it changes the database file directly with SQL and then
 * reads through the still open database.
 */
#include <gtest/gtest.h>

#include "measurement/store/APMDatabase.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/support/ExternalTool.h"

namespace {

class APMDatabaseAudienceTablesTest : public ::testing::Test {
 protected:
  // The root has to be replaced before the database is opened, since the database file is to live
  // under it. A fatal failure here keeps the test body from running.
  void SetUp() override {
    os::Container::useTemporaryRoot();
    database_ = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_TRUE(database_);
  }
  // Works on the file by its path and bypasses database_, which lets a test store bytes that the
  // update methods are not asked to write.
  void python(const std::string& statements) {
    measurement_test::executeSql(statements, database_->sqliteStore()->databasePath());
  }

  // Starts at the same value that the conditional property test uses as now. Declared before
  // database_, so it is destroyed after it.
  os::dispatch::VirtualTime time_{1'000'000.0};
  std::shared_ptr<APMDatabase> database_;
};

TEST_F(APMDatabaseAudienceTablesTest, FilterWritesStopAtTheFirstBadFilter) {
  const os::Data data{1, 2};
  // The second filter carries empty data and is the bad one. The first is already stored by then
  // and stays; the third is valid but is not reached.
  std::vector<std::shared_ptr<APMEventFilter>> filters{
      std::make_shared<APMEventFilter>(1, 0, "_s", data, true),
      std::make_shared<APMEventFilter>(1, 1, "_s", os::Data{}, false),
      std::make_shared<APMEventFilter>(1, 2, "_s", data, false)};
  os::ErrorPtr error;
  EXPECT_FALSE(database_->updateEventFilters(filters, &error));
  EXPECT_TRUE(error);
  auto stored = database_->eventFiltersForEventName("_s", nullptr);
  ASSERT_TRUE(stored);
  // One row means that the failed call neither undid the first write nor went on to the third
  // filter.
  ASSERT_EQ(1u, stored->size());
  EXPECT_EQ(0, stored->front()->filterID());
  EXPECT_TRUE(stored->front()->isSessionScoped());
  // An empty list counts as an error, not as a successful write of nothing.
  EXPECT_FALSE(database_->updateEventFilters({}, &error));
  EXPECT_EQ(1, error->code);

  // A row of an older file (no session_scoped) reads back as not scoped.
  python(
      "INSERT INTO property_filters (audience_id, filter_id, property_name, data) "
      "VALUES (2, 3, 'tier', x'0102');");
  auto properties = database_->propertyFiltersForPropertyName("tier", nullptr);
  ASSERT_EQ(1u, properties->size());
  EXPECT_FALSE(properties->front()->isSessionScoped());
  auto scoped = database_->allSessionScopedFilters(nullptr);
  ASSERT_TRUE(scoped);
  // Audience 2 is absent because its only filter is not session scoped, yet it appears in the
  // audience IDs below, which draw on event and property filters alike.
  EXPECT_EQ((std::map<int32_t, std::vector<int32_t>>{{1, {0}}}), *scoped);
  EXPECT_EQ((std::vector<int32_t>{1, 2}), database_->allAudienceIDs(nullptr).value());
}

TEST_F(APMDatabaseAudienceTablesTest, ResultsAndComplexEvents) {
  // The second data argument is empty in every result built here, so the refusal of result(3, {})
  // further down comes from the first one.
  auto result = [](int32_t id, os::Data current) {
    return std::make_shared<APMFilterResult>(id, std::move(current), os::Data{});
  };
  ASSERT_TRUE(database_->updateFilterResults({result(1, {8}), result(2, {9})}, nullptr));
  EXPECT_EQ(2u, database_->allFilterResults(nullptr)->size());
  // Two results of one audience delete its row once.
  ASSERT_TRUE(database_->deleteFilterResults({result(1, {8}), result(1, {7})}, nullptr));
  // Audience 2's row is left; the delete goes by audience, so the differing data {7} did not
  // matter.
  EXPECT_EQ(1u, database_->allFilterResults(nullptr)->size());
  os::ErrorPtr error;
  EXPECT_FALSE(database_->updateFilterResults({result(3, {})}, &error));
  EXPECT_TRUE(error);

  // Cleared so that the next check shows whether the look-up of a missing event sets an error; it
  // must not.
  error.reset();
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(5, &error));
  EXPECT_FALSE(error);
  auto event = APMEvent::initWithOrigin("app", false, "buy", 10, 0, {{"_eid", int64_t{5}}});
  ASSERT_TRUE(
      database_->updateComplexEventForAudienceEvaluationWithEventID(5, 3, event.get(), nullptr));
  auto pair = database_->mainEventAndChildCountPairWithEventID(5, nullptr);
  ASSERT_TRUE(pair);
  EXPECT_EQ("buy", pair->mainEvent->name());
  EXPECT_EQ(3, pair->childCount);
  // A damaged main event is an error, not an empty answer.
  python("UPDATE main_event_params SET main_event = x'ff' WHERE event_id = 5;");
  EXPECT_FALSE(database_->mainEventAndChildCountPairWithEventID(5, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(3, error->code);
}

TEST_F(APMDatabaseAudienceTablesTest, ConditionalPropertiesByTimeAndPrefix) {
  // Varies only what the queries select on: name, origin, creation time and trigger timeout.
  auto property = [](const char* name, const char* origin, double created, double timeout) {
    auto p = std::make_shared<APMConditionalUserProperty>();
    p->setName(name);
    p->setOrigin(origin);
    p->setValue(APMValue::initWithString("v"));
    p->setTriggerEventName("go");
    p->setCreationTimestamp(created);
    p->setTriggerTimeout(timeout);
    p->setTimeToLive(50);
    p->setExpiredEvent(APMEvent::initWithOrigin("app", false, "gone", created, 0, {}));
    return p;
  };
  const double now = 1'000'000.0;
  // Its wait ended at now - 100 + 60 = now - 40, so it has timed out. The next one waits until now
  // - 100 + 200 = now + 100 and can still be triggered.
  ASSERT_TRUE(database_->updateConditionalUserProperty(property("a_b", "app", now - 100, 60).get(),
                                                       nullptr));
  // The name "axb" would match "a_" if the underscore were a wildcard, and the origin differs from
  // the other only in case.
  ASSERT_TRUE(database_->updateConditionalUserProperty(property("axb", "App", now - 100, 200).get(),
                                                       nullptr));
  // Calling value() on an empty optional throws, so a failed read cannot pass for an empty list.
  auto names = [](const std::optional<APMDatabase::ConditionalUserProperties>& list) {
    std::vector<std::string> out;
    for (const auto& p : list.value()) out.push_back(p->name());
    return out;
  };
  EXPECT_EQ(std::vector<std::string>{"a_b"},
            names(database_->timedOutConditionalUserPropertiesWithError(nullptr)));
  EXPECT_EQ(std::vector<std::string>{"axb"},
            names(database_->triggeredConditionalUserPropertiesWithEventName("go", nullptr)));
  // An empty prefix and an empty origin put no limit on the result.
  EXPECT_EQ((std::vector<std::string>{"a_b", "axb"}),
            names(database_->conditionalUserPropertiesWithPrefix("", "", nullptr)));
  // The prefix and the origin are literal: "_" is not a wildcard; ASCII case
  // is ignored.
  EXPECT_EQ(std::vector<std::string>{"a_b"},
            names(database_->conditionalUserPropertiesWithPrefix("a_", "", nullptr)));
  EXPECT_EQ((std::vector<std::string>{"a_b", "axb"}),
            names(database_->conditionalUserPropertiesWithPrefix("a", "APP", nullptr)));
  // As a pattern "a%" would match both origins; taken literally it matches neither.
  EXPECT_TRUE(names(database_->conditionalUserPropertiesWithPrefix("", "a%", nullptr)).empty());

  auto read = database_->conditionalUserPropertyWithName("axb", nullptr);
  ASSERT_TRUE(read && read->expiredEvent());
  EXPECT_EQ("gone", read->expiredEvent()->name());
  EXPECT_EQ(200, read->triggerTimeout());
  auto copy = read->copy();
  // The copy is deep: it owns a separate event object with the same content.
  EXPECT_NE(copy->expiredEvent(), read->expiredEvent());
  EXPECT_EQ("gone", copy->expiredEvent()->name());

  // A stored event that does not decode drops the property from every read.
  python("UPDATE conditional_properties SET expired_event = x'ff' WHERE name = 'axb';");
  EXPECT_FALSE(database_->conditionalUserPropertyWithName("axb", nullptr));
  EXPECT_EQ(std::vector<std::string>{"a_b"},
            names(database_->conditionalUserPropertiesWithPrefix("", "", nullptr)));
}

}  // namespace
