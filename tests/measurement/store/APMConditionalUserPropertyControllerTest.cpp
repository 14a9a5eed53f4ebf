/*
 * Follows conditional user properties through their life on a virtual clock: a property is set,
 * waits for its trigger event, becomes active and sets a user attribute, and ends by expiry,
 * time-out or clearing. Requests to the controller are queued on the engine's worker queue, so
 * tests drain it before they look at rows or written events. Events are compared by name, as each
 * transition supplies a differently named one. The last two tests cover the shortcut taken when
 * the store knows that the table is empty, comparing it with the path through a transaction.
 */
#include <gtest/gtest.h>

#include "measurement/store/APMConditionalUserPropertyController.h"
#include "measurement/store/APMSqliteStore.h"
#include "os/dispatch/Dispatch.h"
#include "tests/measurement/store/DatabaseTestSupport.h"
#include "tests/measurement/store/FakeEngineOperations.h"
#include "tests/measurement/store/MonitorLines.h"
#include "tests/support/ExternalTool.h"

namespace {

using measurement_test::MonitorLines;
using measurement_test::ScopedEngine;

// The virtual clock starts here. Timestamps are compared for exact equality, which holds because
// this whole number and the offsets of whole and half seconds added to it are exact in a double.
constexpr double kStart = 1'700'000'000.0;

// The origin and the times 5 and 4 are chosen to stand out: if one of them turned up in a written
// event, the controller would have copied it instead of stamping its own.
std::shared_ptr<APMEvent> supplied(const std::string& name, APMObjectMap parameters = {}) {
  // The supplied event's own origin and times are not used.
  return APMEvent::initWithOrigin("ignored", false, name, 5, 4, parameters);
}

// Times are in seconds. An empty trigger name makes the property active as soon as it is set. No
// name is given here, because the controller takes it as a separate argument; a test that bypasses
// the controller has to set it itself.
std::shared_ptr<APMConditionalUserProperty> property(const std::string& trigger,
                                                     double timeout = 60, double ttl = 3600) {
  auto p = std::make_shared<APMConditionalUserProperty>();
  p->setOrigin("app");
  p->setValue(APMValue::initWithString(APMObject("gold")));
  p->setTriggerEventName(trigger);
  p->setTriggerTimeout(timeout);
  p->setTimeToLive(ttl);
  p->setTriggeredEvent(supplied("plan_on", {{"why", "trigger"}}));
  p->setTimedOutEvent(supplied("plan_missed"));
  p->setExpiredEvent(supplied("plan_off"));
  return p;
}

std::vector<std::string> names(const std::vector<std::shared_ptr<APMEvent>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e->name());
  return out;
}

class APMConditionalUserPropertyControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr);
    ASSERT_TRUE(database);
    engine = std::make_unique<ScopedEngine>(database);
  }
  void TearDown() override { engine.reset(); }

  // The engine's handling of one event: the controller's step on the worker
  // queue, then the handled event, then the triggered ones, as written.
  std::vector<std::string> handle(const std::string& eventName) {
    // Stays empty when the step fails, which shows up as "<failed>" at the end of the list. Events
    // for expiry and time-out are written by the step itself and so come first, while triggered
    // events are returned for the caller to write after the handled one. A full answer reads
    // "plan_missed", "go", "plan_on".
    std::optional<APMEvents> triggered;
    (*engine)->onWorker(
        [&] { triggered = controller->processEventOnWorkerQueue(supplied(eventName)); });
    // Taking the written events also empties the engine's list, so one call of this helper does
    // not see the events of the one before.
    auto written = names((*engine)->takeWritten());
    written.push_back(eventName);
    if (triggered) {
      for (const auto& e : *triggered) written.push_back(e->name());
    } else {
      written.push_back("<failed>");
    }
    return written;
  }
  void set(const std::shared_ptr<APMConditionalUserProperty>& p, const std::string& name) {
    controller->setConditionalUserProperty(p, name);
    (*engine)->drain();
  }
  // Reads the row on the worker queue, directly from the database and not through the controller,
  // so it also works while analytics is disabled. Null means that there is no such row.
  std::shared_ptr<APMConditionalUserProperty> stored(const std::string& name) {
    std::shared_ptr<APMConditionalUserProperty> found;
    (*engine)->onWorker([&] { found = database->conditionalUserPropertyWithName(name, nullptr); });
    return found;
  }
  std::shared_ptr<APMUserAttribute> attribute(const std::string& name) {
    std::shared_ptr<APMUserAttribute> found;
    (*engine)->onWorker([&] { found = database->userAttributeWithName(name, nullptr); });
    return found;
  }
  // Runs the statements over a connection of its own. To the store under test this is a commit by
  // somebody else, which the tests on known row counts make use of.
  void python(const std::string& statements) {
    measurement_test::executeSql(statements, database->sqliteStore()->databasePath());
  }
  // Makes the fixture's engine work on a new database file of that name
  // from here on.
  void useNewDatabase(const std::string& name) {
    // The engine works on the old database and goes first. Files left by an earlier run are then
    // deleted, the journal included: SQLite could otherwise roll a leftover journal back into the
    // new file of the same name.
    engine.reset();
    for (const char* suffix : {"", "-journal"}) {
      std::string path = APMApplicationSupportPath(name) + suffix;
      if (os::FileManager::exists(path)) os::FileManager::remove(path, nullptr);
    }
    database = APMDatabase::initWithDatabaseName(name, nullptr);
    ASSERT_TRUE(database);
    engine = std::make_unique<ScopedEngine>(database);
  }
  // The stored conditional properties and user attributes, as python3 reads
  // them from the file.
  std::string storedRows() {
    // The rows are sorted by name and blobs are turned into hex, which JSON can hold, so that two
    // databases with equal contents give equal strings.
    return measurement_test::python(
        "c = sqlite3.connect(sys.argv[1])\n"
        "def rows(q):\n"
        "    return [[v.hex() if isinstance(v, bytes) else v for v in r] for r in c.execute(q)]\n"
        "print(json.dumps([rows('SELECT * FROM conditional_properties ORDER BY name'),\n"
        "                  rows('SELECT * FROM user_attributes ORDER BY name')]))\n",
        database->sqliteStore()->databasePath());
  }
  // Runs a statement that changes nothing through the store's executeSQL,
  // after which the store no longer knows any table's row count.
  void forgetCounts() {
    (*engine)->onWorker([&] {
      EXPECT_TRUE(database->sqliteStore()->executeSQL("DELETE FROM conditional_properties WHERE 0",
                                                      nullptr));
    });
  }
  // Runs `block` in one of the store's transactions and rolls it back.
  void rolledBack(const std::function<void()>& block) {
    (*engine)->onWorker([&] {
      // Returning false from the block makes performTransaction roll back and report false itself,
      // hence the expectation.
      EXPECT_FALSE(database->performTransaction([&] {
        block();
        return false;
      }));
    });
  }

  // Declared first, so the clock exists before the database and the engine are built and outlives
  // them both.
  os::dispatch::VirtualTime time{kStart};
  std::shared_ptr<APMDatabase> database;
  std::unique_ptr<ScopedEngine> engine;
  // The same instance serves all tests. What separates one test from the next is the engine and
  // the database put in place by SetUp.
  std::shared_ptr<APMConditionalUserPropertyController> controller =
      APMConditionalUserPropertyController::sharedInstance();
};

// Trigger within the timeout, then expiry after the time to live; and a
// second property whose trigger never comes in time.
TEST_F(APMConditionalUserPropertyControllerTest, TriggerThenExpiryAndTimeOut) {
  set(property("level_up"), "plan");
  ASSERT_TRUE(stored("plan"));
  EXPECT_FALSE(stored("plan")->isActive());
  EXPECT_EQ(kStart, stored("plan")->creationTimestamp());
  EXPECT_FALSE(attribute("plan"));

  // An event with another name leaves the waiting property alone, and 10 of the 60 seconds allowed
  // have passed.
  time.setWall(kStart + 10);
  EXPECT_EQ((std::vector<std::string>{"other"}), handle("other"));
  time.setWall(kStart + 30);
  EXPECT_EQ((std::vector<std::string>{"level_up", "plan_on"}), handle("level_up"));
  auto active = stored("plan");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->isActive());
  // The activation is stamped with the clock at the moment of handling, 30 seconds after creation,
  // and the user attribute gets the same time.
  EXPECT_EQ(kStart + 30, active->triggeredTimestamp());
  auto attr = attribute("plan");
  ASSERT_TRUE(attr);
  EXPECT_EQ("gold", attr->value()->stringValue());
  EXPECT_EQ(kStart + 30, attr->lastSetTimestamp());
  EXPECT_EQ("app", attr->origin());

  // Time to live counts from the activation at 30 seconds, not from creation. At exactly 3600
  // seconds the property still stands; half a second later it has expired.
  time.setWall(kStart + 30 + 3600);
  EXPECT_EQ((std::vector<std::string>{"tick"}), handle("tick")) << "not yet expired";
  time.setWall(kStart + 30 + 3600.5);
  // Calls the step directly instead of through handle(), because the origin and the timestamps of
  // the written event are checked and handle() returns names alone.
  std::optional<APMEvents> triggered;
  (*engine)->onWorker([&] { triggered = controller->processEventOnWorkerQueue(supplied("tick")); });
  auto written = (*engine)->takeWritten();
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ("plan_off", written[0]->name());
  EXPECT_EQ("app", written[0]->origin()) << "the record's origin, not the supplied event's";
  EXPECT_EQ(kStart + 30 + 3600.5, written[0]->timestamp());
  EXPECT_EQ(0, written[0]->previousTimestamp());
  EXPECT_FALSE(stored("plan"));
  EXPECT_FALSE(attribute("plan"));

  // Timed out: no "level_up" within 60 s of creation.
  set(property("level_up"), "late");
  // "late" was created at the current clock time, so this is 61 seconds into a timeout of 60. The
  // time-out is noticed when the next event is handled, whatever its name, and the trigger that
  // comes after it finds no row.
  time.setWall(kStart + 30 + 3600.5 + 61);
  EXPECT_EQ((std::vector<std::string>{"plan_missed", "any"}), handle("any"));
  EXPECT_FALSE(stored("late"));
  EXPECT_EQ((std::vector<std::string>{"level_up"}), handle("level_up"));
  EXPECT_FALSE(attribute("late"));
}

TEST_F(APMConditionalUserPropertyControllerTest, SettingWithoutTriggerAndSettingAgain) {
  MonitorLines lines;
  set(property(""), "plan");
  // Without a trigger the property becomes active within the set request. No event is being
  // handled to which the triggered event could be attached, so it is written directly.
  auto written = (*engine)->takeWritten();
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ("plan_on", written[0]->name());
  EXPECT_EQ(kStart, written[0]->timestamp()) << "stamped with the creation time";
  EXPECT_EQ("trigger", written[0]->parameters().at("why")->stringValue());
  ASSERT_TRUE(stored("plan")->isActive());
  EXPECT_EQ(kStart, stored("plan")->triggeredTimestamp());

  time.setWall(kStart + 100);
  // A second set under the same name updates the row. Value and time to live come from the new
  // request, while origin, creation time and activation time stay as stored, and no second
  // "plan_on" is written.
  auto again = property("");
  again->setOrigin("other");
  again->setValue(APMValue::initWithInt64(7));
  again->setTimeToLive(10);
  set(again, "plan");
  EXPECT_TRUE((*engine)->takeWritten().empty()) << "not newly activated";
  auto kept = stored("plan");
  EXPECT_EQ("app", kept->origin()) << "the stored origin wins";
  EXPECT_EQ(kStart, kept->creationTimestamp());
  EXPECT_EQ(kStart, kept->triggeredTimestamp());
  EXPECT_TRUE(kept->isActive());
  EXPECT_EQ(7, kept->value()->int64Value());
  EXPECT_EQ(10, kept->timeToLive());
  auto codes = lines.codes();
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 11010));
  // Its time to live counts from the first activation.
  time.setWall(kStart + 100);
  // 100 seconds have passed since the first activation and the new time to live is 10, so the
  // property is already past its end and the next event expires it.
  EXPECT_EQ((std::vector<std::string>{"plan_off", "x"}), handle("x"));
}

TEST_F(APMConditionalUserPropertyControllerTest, ClearingAndDisabledAnalytics) {
  MonitorLines lines;
  // Clearing a name that is not stored writes no clear event and reports 11018.
  controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject("none"));
  (*engine)->drain();
  EXPECT_TRUE((*engine)->takeWritten().empty());
  auto codes = lines.codes();
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 11018));

  set(property(""), "plan");
  (*engine)->takeWritten();
  ASSERT_TRUE(attribute("plan"));
  controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject("plan"));
  (*engine)->drain();
  auto written = (*engine)->takeWritten();
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ("cleared", written[0]->name());
  // The clear event takes its origin from the stored record, not from the event supplied with the
  // request. The user attribute is removed together with the record.
  EXPECT_EQ("app", written[0]->origin());
  EXPECT_FALSE(stored("plan"));
  EXPECT_FALSE(attribute("plan"));

  // A set without a value removes, logging its expired event as the clear event.
  set(property(""), "plan");
  (*engine)->takeWritten();
  auto removal = property("");
  // The null value is what turns this set request into a removal.
  removal->setValue(nullptr);
  set(removal, "plan");
  EXPECT_EQ((std::vector<std::string>{"plan_off"}), names((*engine)->takeWritten()));
  EXPECT_FALSE(stored("plan"));

  lines.take();
  (*engine)->enabled = false;
  set(property(""), "off");
  controller->clearConditionalUserPropertyWithClearEvent(nullptr, APMObject("off"));
  (*engine)->drain();
  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(APMObject(), APMObject()));
  EXPECT_FALSE(stored("off"));
  EXPECT_TRUE((*engine)->takeWritten().empty());
  // Set, clear and query each report one line, in the order called. The query gives no list at
  // all, which differs from the empty list it gives when nothing matches.
  EXPECT_EQ((std::vector<int>{11007, 11015, 11005}), lines.codes());
}

TEST_F(APMConditionalUserPropertyControllerTest, QueriesByPrefixAndOrigin) {
  MonitorLines lines;
  for (const char* name : {"plan_a", "plan_b", "tier"}) set(property("wait"), name);
  auto other = property("wait");
  other->setOrigin("web");
  set(other, "plan_c");
  lines.take();

  // A prefix or an origin that is present but not a string is refused, with a code of its own for
  // each argument. An empty object is different: it means no restriction, as the query for all
  // four properties shows.
  EXPECT_FALSE(
      controller->conditionalUserPropertiesWithNamePrefix(APMObject(int64_t{3}), APMObject()));
  EXPECT_FALSE(controller->conditionalUserPropertiesWithNamePrefix(APMObject(), APMObject(4.5)));
  EXPECT_EQ((std::vector<int>{11003, 11004}), lines.codes());

  auto all = controller->conditionalUserPropertiesWithNamePrefix(APMObject(), APMObject());
  ASSERT_TRUE(all);
  EXPECT_EQ(4u, all->size());
  // Both conditions apply together: "plan_c" has the prefix but belongs to "web", which leaves
  // "plan_a" and "plan_b".
  auto plans =
      controller->conditionalUserPropertiesWithNamePrefix(APMObject("plan_"), APMObject("app"));
  ASSERT_TRUE(plans);
  EXPECT_EQ(2u, plans->size());
  auto none = controller->conditionalUserPropertiesWithNamePrefix(APMObject("zzz"), APMObject());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // From the worker queue itself it answers in place instead of waiting.
  std::optional<APMDatabase::ConditionalUserProperties> inPlace;
  (*engine)->onWorker([&] {
    inPlace = controller->conditionalUserPropertiesWithNamePrefix(APMObject("tier"), APMObject());
  });
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(1u, inPlace->size());
}

TEST_F(APMConditionalUserPropertyControllerTest, TimeoutAndTimeToLiveBounds) {
  MonitorLines lines;
  // Both bounds are inclusive: 0.001 and 15552000 pass, while 0.0009 and 15552001 are refused. One
  // of the two values is kept at 1 so that the code tells which limit was hit.
  struct Case {
    double timeout;
    double ttl;
    int code;  // 0: valid
  };
  const Case cases[] = {{0.001, 1, 0}, {15552000, 1, 0}, {0.0009, 1, 11000}, {15552001, 1, 11000},
                        {1, 0.001, 0}, {1, 15552000, 0}, {1, 0.0009, 11001}, {1, 15552001, 11001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << " " << c.ttl);
    auto p = property("e", c.timeout, c.ttl);
    p->setName("plan");
    EXPECT_EQ(c.code == 0, APMIsValidConditionalUserProperty(*p));
    // Reading the codes also empties the recorder, so each round sees the lines of its own call.
    EXPECT_EQ(c.code == 0 ? std::vector<int>{} : std::vector<int>{c.code}, lines.codes());
  }
  // Refused requests never reach the table.
  set(property("e", 0.0009), "plan");
  EXPECT_FALSE(stored("plan"));
  controller->setConditionalUserProperty(nullptr, "plan");
  EXPECT_EQ((std::vector<int>{11000, 11002}), lines.codes());
}

// A failing record store undoes the whole step: the timed-out property
// deleted earlier in the same transaction is back and no event is written.
// A failing user-attribute store does not stop the activation.
TEST_F(APMConditionalUserPropertyControllerTest, FailuresRollTheStepBack) {
  set(property("go"), "trig");
  set(property("never", 10), "gone");
  // "gone" has a timeout of 10 seconds and is overdue, while "trig" with its 60 is still waiting.
  // One event therefore has to delete the first and activate the second in the same step.
  time.setWall(kStart + 20);
  // Both insertion and update are made to fail, so that the record cannot be stored whichever
  // statement the store uses for it. Deletions still work, which is what makes the rollback
  // visible.
  python(
      "CREATE TRIGGER no_insert BEFORE INSERT ON conditional_properties BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER no_update BEFORE UPDATE ON conditional_properties BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END;");
  MonitorLines lines;
  // handle() adds the handled event's name itself. What counts is that "plan_missed" is absent:
  // the time-out event does not go out when its deletion is undone.
  EXPECT_EQ((std::vector<std::string>{"go", "<failed>"}), handle("go"));
  auto codes = lines.codes();
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 10011));
  EXPECT_TRUE(stored("gone")) << "its deletion was rolled back";
  EXPECT_FALSE(stored("trig")->isActive());

  python(
      "DROP TRIGGER no_insert; DROP TRIGGER no_update;"
      "CREATE TRIGGER no_attribute BEFORE INSERT ON user_attributes BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END;");
  // The same event is handled again, now with just the user attributes refusing insertion. The
  // record is activated and the overdue one deleted, so the attribute's failure is reported but
  // does not undo the step.
  EXPECT_EQ((std::vector<std::string>{"plan_missed", "go", "plan_on"}), handle("go"));
  codes = lines.codes();
  EXPECT_NE(codes.end(), std::find(codes.begin(), codes.end(), 10009));
  EXPECT_TRUE(stored("trig")->isActive());
  EXPECT_FALSE(attribute("trig"));
  EXPECT_FALSE(stored("gone"));
}

// Handling an event when the table is known to hold no conditional property
// answers at once; that answer, the rows left and the lines reported are
// those of the transaction that reads the table. The same story runs on two
// files; on the second the store forgets its row counts before every step,
// so that every step there reads the table in its transaction.
TEST_F(APMConditionalUserPropertyControllerTest, KnownEmptyTableAnswersAsItsTransaction) {
  using Names = std::vector<std::string>;
  // The row names no triggered, timed-out or expired event, so its activation writes nothing and
  // the step expects "boom" alone. The attribute it sets is the trace that it was read.
  auto writeRemote = [&](double now) {
    python(
        "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
        "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES "
        "('remote', 'app', 'silver', " +
        std::to_string(now) + ", 0, 60, 0, 3600, 'boom')");
  };
  auto clear = [&](const char* name) {
    controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject(name));
    (*engine)->drain();
    return names((*engine)->takeWritten());
  };
  auto at = [&](double wall, const std::string& event) {
    time.setWall(wall);
    return handle(event);
  };
  // One step of the story: what it does and the event names it must give. Steps build on the rows
  // and the clock left by those before them, so they cannot be reordered or run alone.
  struct Step {
    const char* what;
    std::function<Names()> run;
    Names expected;
  };
  // The activation comes at 30 seconds with a time to live of 3600, so this is one second past the
  // end.
  const double expiry = kStart + 30 + 3601;
  const Step steps[] = {
      {"empty", [&] { return handle("first"); }, {"first"}},
      {"empty, again", [&] { return handle("second"); }, {"second"}},
      {"set, waiting for its trigger",
       [&] {
         set(property("level_up"), "plan");
         return names((*engine)->takeWritten());
       },
       {}},
      {"another event", [&] { return at(kStart + 10, "other"); }, {"other"}},
      {"triggered", [&] { return at(kStart + 30, "level_up"); }, {"level_up", "plan_on"}},
      {"active", [&] { return handle("tick"); }, {"tick"}},
      {"expired", [&] { return at(expiry, "tick"); }, {"plan_off", "tick"}},
      {"empty after expiry", [&] { return handle("calm"); }, {"calm"}},
      {"set, never triggered",
       [&] {
         set(property("never", 10), "late");
         return names((*engine)->takeWritten());
       },
       {}},
      {"timed out", [&] { return at(expiry + 11, "any"); }, {"plan_missed", "any"}},
      {"empty after the time-out", [&] { return handle("calm"); }, {"calm"}},
      {"set active at once, then cleared",
       [&] {
         set(property(""), "now");
         auto written = names((*engine)->takeWritten());
         for (auto& name : clear("now")) written.push_back(name);
         return written;
       },
       {"plan_on", "cleared"}},
      {"empty after clearing", [&] { return handle("calm"); }, {"calm"}},
      {"written by another connection, then triggered",
       [&] {
         writeRemote(expiry + 11);
         return handle("boom");
       },
       {"boom"}},
      {"cleared", [&] { return clear("remote"); }, {"cleared"}},
      {"empty again", [&] { return handle("calm"); }, {"calm"}},
      {"set, its deletion rolled back, triggered",
       [&] {
         set(property("fire"), "keep");
         // After the rollback the row is back. A count that had followed the deletion down to zero
         // would answer at once and miss the trigger.
         rolledBack([&] { database->deleteConditionalUserPropertyWithName("keep", nullptr); });
         return handle("fire");
       },
       {"fire", "plan_on"}},
      {"cleared", [&] { return clear("keep"); }, {"cleared"}},
      {"an insertion rolled back",
       [&] {
         // The property waits for "calm", the very event handled next. If the insertion had
         // survived the rollback, "plan_on" would show up in the answer.
         auto p = property("calm");
         p->setName("ghost");
         rolledBack([&] { database->updateConditionalUserProperty(p.get(), nullptr); });
         return handle("calm");
       },
       {"calm"}},
  };
  // What a step leaves to be seen from outside: the event names, the monitor lines as text and the
  // rows of both tables. The two runs are compared on all three.
  struct Seen {
    Names answer;
    std::vector<std::string> lines;
    std::string rows;
  };
  auto story = [&](bool forgetBeforeEachStep) {
    // Both runs start at the same clock time, so the timestamps in rows and lines can be compared
    // as plain text.
    time.setWall(kStart);
    std::vector<Seen> seen;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // The counts are dropped before the recorder is created, so that lines reported by this
      // extra statement do not count as part of the step.
      if (forgetBeforeEachStep) forgetCounts();
      MonitorLines lines;
      Seen now;
      now.answer = step.run();
      for (const auto& line : lines.take()) now.lines.push_back(line.text());
      now.rows = storedRows();
      EXPECT_EQ(step.expected, now.answer);
      seen.push_back(std::move(now));
    }
    return seen;
  };
  useNewDatabase("steps-known-empty.sql");
  auto known = story(false);
  useNewDatabase("steps-through-transactions.sql");
  auto read = story(true);
  // An assertion and not an expectation, because the loop below indexes both lists by the length
  // of the first.
  ASSERT_EQ(known.size(), read.size());
  for (size_t i = 0; i < known.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    EXPECT_EQ(known[i].answer, read[i].answer);
    EXPECT_EQ(known[i].lines, read[i].lines);
    EXPECT_EQ(known[i].rows, read[i].rows);
  }
  // Index 13, counted from zero, is the step in which another connection writes a row with the
  // value "silver". A step added before it has to move this number.
  EXPECT_NE(std::string::npos, known[13].rows.find("silver")) << "the attribute set from it";
}

// The answer without the transaction is seen from outside: while another
// connection holds the write lock the transaction cannot begin (the step
// fails), but a table known to be empty is answered at once. Another
// connection's commit and a triggered (replaced) row make the count unknown
// until the next step learns it; a rolled-back transaction too.
TEST_F(APMConditionalUserPropertyControllerTest, KnownEmptyTableIsAnsweredWithoutTheTransaction) {
  using Names = std::vector<std::string>;
  using measurement_test::LockHolder;
  useNewDatabase("steps-under-lock.sql");
  const std::string path = database->sqliteStore()->databasePath();
  // While the other connection holds the write lock, a step that needs its transaction fails and
  // one that answers from the known count succeeds. The answer under the lock thus tells which
  // path was taken. The lock is given up when the helper returns.
  auto underLock = [&](const std::string& event) {
    LockHolder writer(path, "BEGIN IMMEDIATE");
    EXPECT_TRUE(writer.held());
    return handle(event);
  };
  // Code 34008 is the line reported when the transaction cannot begin. Its absence together with a
  // good answer means that no transaction was tried.
  auto began = [](std::vector<int> codes) {
    return std::find(codes.begin(), codes.end(), 34008) == codes.end();
  };
  MonitorLines lines;
  EXPECT_EQ((Names{"a", "<failed>"}), underLock("a")) << "not known yet";
  EXPECT_FALSE(began(lines.codes()));
  // This step runs without the lock, reads the empty table in its transaction and leaves the count
  // known as zero, which the next step under the lock relies on.
  EXPECT_EQ((Names{"b"}), handle("b")) << "learnt";
  EXPECT_EQ((Names{"c"}), underLock("c"));
  EXPECT_TRUE(began(lines.codes()));

  // The row goes into a different table, yet the count is no longer trusted: a commit by another
  // connection makes it unknown whatever it touched.
  python("INSERT INTO audience_filter_values (audience_id) VALUES (7)");
  EXPECT_EQ((Names{"d", "<failed>"}), underLock("d")) << "another connection committed";
  EXPECT_FALSE(began(lines.codes()));
  EXPECT_EQ((Names{"e"}), handle("e"));
  EXPECT_EQ((Names{"f"}), underLock("f"));

  set(property("go"), "plan");
  // The table holds one row now, so the step has to read it and fails under the lock, even though
  // "g" is not the trigger.
  EXPECT_EQ((Names{"g", "<failed>"}), underLock("g")) << "a row stored";
  EXPECT_EQ((Names{"go", "plan_on"}), handle("go"));
  controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject("plan"));
  (*engine)->drain();
  EXPECT_EQ((Names{"cleared"}), names((*engine)->takeWritten()));
  // The triggered row was replaced (SQLite reports no deletion of it): the
  // count is learnt again by the next step, not followed from a wrong one.
  EXPECT_EQ((Names{"h"}), handle("h"));
  EXPECT_EQ((Names{"i"}), underLock("i"));

  set(property(""), "now");
  controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject("now"));
  (*engine)->drain();
  EXPECT_EQ((Names{"plan_on", "cleared"}), names((*engine)->takeWritten()));
  // No step without the lock is needed in between. This property became active when it was set, so
  // its row was inserted once and deleted once, and the count went from 0 to 1 and back.
  EXPECT_EQ((Names{"j"}), underLock("j")) << "an insertion and a deletion followed";

  set(property("later"), "kept");
  rolledBack([&] { database->deleteConditionalUserPropertyWithName("kept", nullptr); });
  EXPECT_EQ((Names{"k", "<failed>"}), underLock("k")) << "a deletion rolled back: the row is back";
  // Removes the row that came back, so that the table is empty for the thread checks below.
  controller->clearConditionalUserPropertyWithClearEvent(supplied("cleared"), APMObject("kept"));
  (*engine)->drain();
  (*engine)->takeWritten();
  lines.take();

  // Off the worker queue the same thread-check lines are reported either way.
  auto fromMainThread = [&] {
    // Called on the test's own thread instead of through onWorker. The thread checks report lines,
    // but the call still returns an empty list and not a failure.
    auto answer = controller->processEventOnWorkerQueue(supplied("main"));
    EXPECT_TRUE(answer && answer->empty());
    std::vector<std::string> texts;
    for (const auto& line : lines.take()) texts.push_back(line.text());
    return texts;
  };
  // Forces the first call through the transaction. That call learns the count, the step under the
  // lock confirms it, and the second call then takes the short way. Both must report the same
  // lines.
  forgetCounts();
  auto throughTransaction = fromMainThread();
  EXPECT_EQ((Names{"l"}), underLock("l")) << "learnt by the main-thread call";
  auto known = fromMainThread();
  // Fixes the number as well, since two empty lists would also compare equal.
  EXPECT_EQ(4u, known.size());
  EXPECT_EQ(throughTransaction, known);
}

}  // namespace
