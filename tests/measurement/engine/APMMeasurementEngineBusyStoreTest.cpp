// The measurement database taken by another process (python's sqlite3 with
// an exclusive lock) while the engine runs, on the virtual clock and against
// the loopback measurement service: what comes meanwhile is kept, the
// console hears of it once, the file is tried again on the engine's clock,
// and once it is let go everything is stored and uploaded exactly once.
// The deletion of an upload the service has answered, met by the file held,
// keeps the process's end waiting until it has run; a process that ends
// while work is still held says what is lost, and what may be sent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/ProcessActivities.h"
#include "tests/measurement/engine/UploadHarness.h"
#include "tests/support/ExitChild.h"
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
  EXPECT_EQ(ours,
            (std::vector<std::string>{"before", "held_1", "held_2", "held_3", "held_4", "held_5"}));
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

// The service takes the lock on the database (python's sqlite3, another
// process) when an upload reaches it, before it answers: the answered
// upload's deletion meets the file held.
class LockOnUpload {
 public:
  LockOnUpload(services::MeasurementService& service, std::string path) : path_(std::move(path)) {
    service.setUploadObserver([this](const services::MeasurementService::Upload&) {
      std::lock_guard guard(mutex_);
      if (!lock_) lock_.emplace(path_);
    });
  }
  bool held() {
    std::lock_guard guard(mutex_);
    return lock_ && lock_->held();
  }
  void release() {
    std::lock_guard guard(mutex_);
    if (lock_) lock_->release();
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::optional<morvi_test::SqliteLock> lock_;
};

bool activityActive(const std::string& reason) {
  const auto reasons = os::ProcessActivities::activeReasons();
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// The events of every accepted upload by name, each with how often it came.
std::map<std::string, int> uploadedCounts(services::MeasurementService& service) {
  std::map<std::string, int> counts;
  for (const auto& name : uploadedNames(service)) ++counts[name];
  return counts;
}

// A started engine whose first upload (of "sent_1" to "sent_3") the service
// answers after taking the store: its deletion meets the file held. What the
// console hears from the upload on is captured.
struct AnsweredAndHeld {
  UploadHarness h;
  std::shared_ptr<APMMeasurementEngine> engine = h.start();
  LockOnUpload lock{h.service(), EngineHarness::databasePath()};
  morvi_test::ScopedTempDir dir{"held deletion"};
  std::optional<morvi_test::StderrCapture> console;
  // Logs the events and lets the upload fall due (15 s on).
  void upload() {
    for (int i = 1; i <= 3; ++i) APMAnalytics::logEventWithName("sent_" + std::to_string(i), {});
    h.time().runUntilIdle();
    console.emplace(dir.path() / "stderr");
    h.advanceAndSettle(15);
    ASSERT_EQ(1u, h.service().batches().size());
    ASSERT_TRUE(lock.held());
  }
};

// After the first upload (of "sent_1" to "sent_3") and its deletion: nothing
// the service has is sent again with the next upload, which carries "later".
void expectNothingSentAgain(UploadHarness& h) {
  APMAnalytics::logEventWithName("later", {});
  h.time().runUntilIdle();
  // The next upload is due within the upload interval (an hour).
  for (int step = 0; step < 130 && h.service().batches().size() < 2; ++step) {
    h.advanceAndSettle(30);
  }
  EXPECT_EQ(2u, h.service().batches().size());
  const auto counts = uploadedCounts(h.service());
  for (const char* name : {"sent_1", "sent_2", "sent_3", "later"}) {
    EXPECT_EQ(1, counts.count(name) ? counts.at(name) : 0) << name;
  }
  for (const auto& [name, count] : counts) EXPECT_EQ(1, count) << name;
}

TEST(APMMeasurementEngineBusyStoreTest, AnAnsweredUploadsHeldDeletionKeepsTheEndWaitingUntilItRan) {
  AnsweredAndHeld held;
  UploadHarness& h = held.h;
  auto& engine = held.engine;
  auto& lock = held.lock;
  ASSERT_TRUE(engine);
  // The upload falls due and is answered; its deletion meets the file held.
  held.upload();
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(engine->isAwaitingStore());
  EXPECT_GE(engine->heldSentBundleCount(), 1u);
  // What an orderly end waits for: the held deletion is work the process
  // must not cut short.
  EXPECT_TRUE(activityActive(APMMeasurementEngine::kHeldDeletionActivityReason));
  EXPECT_EQ(1u, os::ProcessActivities::activeCount());
  h.advanceAndSettle(3);
  EXPECT_EQ(1u, os::ProcessActivities::activeCount()) << "still held: still waited for";

  // The end waits, the clock following; the file is let go meanwhile and
  // the next try deletes the bundles, which ends the wait.
  lock.release();
  for (int step = 0; step < 200 && os::ProcessActivities::activeCount() > 0; ++step) {
    h.advanceAndSettle(1);
  }
  EXPECT_EQ(0u, os::ProcessActivities::activeCount());
  EXPECT_EQ(0u, engine->heldSentBundleCount());
  EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM queue"), std::vector<std::string>{"0"});

  expectNothingSentAgain(h);
}

// An end that waits for the held deletion (the app's end waits up to 75 s,
// its clock following real time): the store is tried at least once a
// second from the moment it begins to wait, though the back-off had grown
// to a minute. A hold let go 40 s or 70 s into the wait ends the wait
// within a second of the release, nothing says the store was still held,
// and the service gets every event once.
// (One process for each hold: the engine is made once per process.)
void endWaitsThroughAHold(double hold) {
  struct EndWaitGuard {
    EndWaitGuard() { os::ProcessActivities::beginEndWait(); }
    ~EndWaitGuard() { os::ProcessActivities::endEndWait(); }
  };
  constexpr double kBound = 75;
  constexpr double kStep = 0.25;
  {
    AnsweredAndHeld held;
    ASSERT_TRUE(held.engine);
    // Answered; the deletion meets the file held, and is tried after 1, 2,
    // 4, 8, 16 and 32 s: the next try is a minute away.
    held.upload();
    if (::testing::Test::HasFatalFailure()) return;
    for (int second = 0; second < 64; ++second) held.h.advanceAndSettle(1);
    ASSERT_EQ(1u, os::ProcessActivities::activeCount());

    // The end waits, its clock following; the holder lets go `hold` s in.
    std::optional<EndWaitGuard> waiting;
    waiting.emplace();
    double waited = 0;
    for (; waited < hold; waited += kStep) held.h.advanceAndSettle(kStep);
    ASSERT_TRUE(held.lock.held());
    ASSERT_EQ(1u, os::ProcessActivities::activeCount()) << "still held: still waited for";
    held.lock.release();
    double afterRelease = 0;
    while (os::ProcessActivities::activeCount() > 0 && waited < kBound) {
      held.h.advanceAndSettle(kStep);
      waited += kStep;
      afterRelease += kStep;
    }
    EXPECT_EQ(0u, os::ProcessActivities::activeCount());
    EXPECT_LE(afterRelease, APMMeasurementEngine::kStoreRetryWhileEndWaitsSeconds + kStep);
    EXPECT_EQ(0u, held.engine->heldSentBundleCount());
    EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM queue"), std::vector<std::string>{"0"});
    // An end now loses nothing.
    held.engine->sayWhatTheEndLoses();
    waiting.reset();

    expectNothingSentAgain(held.h);
    const std::string said = held.console->text();
    EXPECT_EQ(0u, occurrencesOf(said, "could be used again")) << said;
    EXPECT_EQ(0u, occurrencesOf(said, "may be sent again")) << said;
    EXPECT_EQ(1u, occurrencesOf(said, "measurement: the event store " +
                                          EngineHarness::databasePath() + " can be used again; "))
        << said;
  }
}

TEST(APMMeasurementEngineBusyStoreTest, AnEndThatWaitsTriesTheStoreHeld70sMoreEverySecond) {
  endWaitsThroughAHold(70);
}

TEST(APMMeasurementEngineBusyStoreTest, AnEndThatWaitsTriesTheStoreHeld40sMoreEverySecond) {
  endWaitsThroughAHold(40);
}

// The store held by another process from before the start. The run spends
// a minute of the engine's clock at once (as a script's "wait 60" does),
// so the tries have backed off to a minute; then the end waits, its clock
// following real time, and the holder lets go a moment into the wait. The
// events kept for the store keep the end waiting: the store is tried within
// a second, they are stored, the wait ends, and nothing is said lost.
TEST(APMMeasurementEngineBusyStoreTest, EventsKeptForAStoreHeldFromTheStartKeepTheEndWaiting) {
  using Clock = std::chrono::steady_clock;
  morvi_test::ScopedTempDir dir("held from the start");
  EngineHarness h;
  const std::string path = EngineHarness::databasePath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::optional<morvi_test::SqliteLock> lock;
  lock.emplace(path);
  ASSERT_TRUE(lock->held());
  morvi_test::StderrCapture console(dir.path() / "stderr");
  auto engine = h.start();
  ASSERT_TRUE(engine);
  for (int i = 1; i <= 3; ++i) APMAnalytics::logEventWithName("kept_" + std::to_string(i), {});
  h.time().runUntilIdle();
  h.time().advance(60);
  h.time().runUntilIdle();
  ASSERT_TRUE(engine->isAwaitingStore());
  EXPECT_TRUE(activityActive(APMMeasurementEngine::kHeldEventsActivityReason));

  struct EndWaitGuard {
    EndWaitGuard() { os::ProcessActivities::beginEndWait(); }
    ~EndWaitGuard() { os::ProcessActivities::endEndWait(); }
  };
  double releasedAt = -1;
  double waited = 0;
  {
    EndWaitGuard waiting;
    const auto start = Clock::now();
    auto last = start;
    while (os::ProcessActivities::activeCount() > 0 && waited < 20) {
      if (releasedAt < 0 && waited >= 1) {
        lock.reset();
        releasedAt = waited;
      }
      os::dispatch::waitUntil([] { return os::ProcessActivities::activeCount() == 0; }, 0.05);
      const auto now = Clock::now();
      h.time().advance(std::chrono::duration<double>(now - last).count());
      last = now;
      waited = std::chrono::duration<double>(now - start).count();
    }
  }
  ASSERT_GE(releasedAt, 0) << "the end did not wait for the events kept";
  EXPECT_EQ(0u, os::ProcessActivities::activeCount());
  EXPECT_LE(waited - releasedAt, APMMeasurementEngine::kStoreRetryWhileEndWaitsSeconds + 2);
  EXPECT_FALSE(engine->isAwaitingStore());
  EXPECT_EQ(EngineHarness::query("SELECT count(*) FROM raw_events WHERE name LIKE 'kept_%'"),
            std::vector<std::string>{"3"});
  engine->sayWhatTheEndLoses();
  const std::string said = console.text();
  EXPECT_EQ(0u, occurrencesOf(said, "lost")) << said;
  EXPECT_EQ(0u, occurrencesOf(said, "could be used again")) << said;
  EXPECT_EQ(1u, occurrencesOf(said, "measurement: the event store " + path + " is open; ")) << said;
}

// An upload whose answer never comes whole (the service drops the
// connection after taking it; a time-out ends the same way, without an
// answer): an end before an answered upload has removed its bundles says
// they may be sent again. Once one is answered, nothing is said.
TEST(APMMeasurementEngineBusyStoreTest, AnUploadLeftWithoutAnAnswerIsSaidToBeSentAgain) {
  UploadHarness h;
  auto engine = h.start();
  ASSERT_TRUE(engine);
  morvi_test::ScopedTempDir dir("no answer");
  h.service().injectFault(services::MeasurementService::Path::Upload, {0, 0, true, false});
  APMAnalytics::logEventWithName("unanswered", {});
  h.time().runUntilIdle();
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    h.advanceAndSettle(15);
    ASSERT_EQ(1u, h.service().uploads().size());
    ASSERT_TRUE(h.service().batches().empty());
    ASSERT_EQ(0u, os::ProcessActivities::activeCount()) << "the upload has ended";
    engine->sayWhatTheEndLoses();
    const std::string said = console.text();
    const std::string start = "measurement: the upload of 1 bundle got no answer (";
    const std::string end =
        "); the service may have taken it, and it is still in the event "
        "store " +
        EngineHarness::databasePath() + " and may be sent again at the next launch\n";
    ASSERT_EQ(1u, occurrencesOf(said, start)) << said;
    EXPECT_NE(std::string::npos, said.find(end, said.find(start))) << said;
    EXPECT_EQ(1u, occurrencesOf(said, "measurement:")) << said;
  }
  for (int step = 0; step < 130 && h.service().batches().empty(); ++step) h.advanceAndSettle(30);
  ASSERT_EQ(1u, h.service().batches().size());
  morvi_test::StderrCapture console(dir.path() / "stderr after");
  engine->sayWhatTheEndLoses();
  EXPECT_EQ("", console.text());
}

// Without an end that waits, the back-off is as before: a store let go
// 40 s after the tries began is tried again only at 63 s (1 + 2 + 4 + 8 +
// 16 + 32).
TEST(APMMeasurementEngineBusyStoreTest, WithoutAnEndThatWaitsTheBackOffIsKept) {
  UploadHarness h;
  auto engine = h.start();
  ASSERT_TRUE(engine);
  LockOnUpload lock(h.service(), EngineHarness::databasePath());
  APMAnalytics::logEventWithName("sent", {});
  h.time().runUntilIdle();
  h.advanceAndSettle(15);
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(1u, os::ProcessActivities::activeCount());
  for (int second = 0; second < 40; ++second) h.advanceAndSettle(1);
  lock.release();
  int seconds = 40;
  for (; seconds < 70 && os::ProcessActivities::activeCount() > 0; ++seconds) {
    h.advanceAndSettle(1);
  }
  EXPECT_NEAR(63, seconds, 1) << "the try after 32 s more";
  EXPECT_EQ(0u, os::ProcessActivities::activeCount());
}

// The child: the container is the parent's (MORVI_HELD_END_ROOT), the
// upload's deletion is held, three events come after it, and the process
// ends as the app's window ends it: it waits a moment for its activities
// (the file stays held), then goes.
TEST(ExitChild, EndsWhileTheStoreIsHeld) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the exit test's child only";
  const char* root = std::getenv("MORVI_HELD_END_ROOT");
  ASSERT_TRUE(root);
  // The process ends without destructors: its temporary files go into the
  // parent's folder, which the parent removes.
  const std::string temporary = std::string(root) + "/tmp";
  std::filesystem::create_directories(temporary);
  setenv("TMPDIR", temporary.c_str(), 1);
  setenv("MORVI_TEST_TMPDIR", temporary.c_str(), 1);
  // Never destroyed: the queues use what it set up until the process ends.
  static auto* h = new UploadHarness(engine_test::kStartWall, root);
  auto engine = h->start();
  ASSERT_TRUE(engine);
  static auto* lock = new LockOnUpload(h->service(), EngineHarness::databasePath());
  APMAnalytics::logEventWithName("sent", {});
  h->time().runUntilIdle();
  h->advanceAndSettle(15);
  ASSERT_EQ(1u, h->service().batches().size());
  ASSERT_TRUE(lock->held());
  for (int i = 1; i <= 3; ++i) APMAnalytics::logEventWithName("kept_" + std::to_string(i), {});
  h->time().runUntilIdle();
  std::fprintf(stderr, "held events %zu, bundles %zu\n", engine->heldEventCount(),
               engine->heldSentBundleCount());
  EXPECT_FALSE(os::ProcessActivities::waitUntilNoneActive(0.5));
  os::dispatch::exitProcess(0);
}

TEST(APMMeasurementEngineBusyStoreTest, AnEndWithTheStoreHeldCountsWhatIsLostAndWhatMayGoAgain) {
  morvi_test::ScopedTempDir dir("held end");
  const auto root = dir.path() / "container";
  std::filesystem::create_directories(root);
  const auto r = morvi_test::runExitChild("ExitChild.EndsWhileTheStoreIsHeld",
                                          {"MORVI_HELD_END_ROOT=" + root.string()});
  const std::string& out = r.tool.output;
  morvi_test::expectCleanEnd(r);
  ASSERT_NE(out.find("held events 3, bundles 1\n"), std::string::npos) << out;
  const std::string path =
      (root / "Library/Application Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql").string();
  const std::string lost =
      "measurement: the run ends before the event store " + path +
      " could be used again; 3 events kept for it are lost (database is locked)\n";
  EXPECT_EQ(1u, occurrencesOf(out, lost)) << out;
  const std::string again = "measurement: the run ends before the event store " + path +
                            " could be used again; 1 uploaded bundle the service has taken is "
                            "still in it and may be sent again at the next launch\n";
  EXPECT_EQ(1u, occurrencesOf(out, again)) << out;
  EXPECT_EQ(2u, occurrencesOf(out, "measurement: the run ends")) << out;
  // The end step speaks after the process began to end.
  EXPECT_LT(out.find("exit: begins at"), out.find(lost)) << out;
}

// A data folder whose name holds the bytes 0xFF 0xFE (no UTF-8), the store
// held by another process from the start: every line the engine prints
// about it (the wait, the open, what an end would lose) is strict UTF-8, as
// python decodes it, and names the folder with the bytes escaped.
TEST(APMMeasurementEngineBusyStoreTest, LinesNamingAStoreInAFolderThatIsNoTextAreText) {
  morvi_test::ScopedTempDir dir("stray bytes");
  const auto root = dir.path() / "data\xff\xfe";
  const auto folder = root / "Library/Application Support/Rarivu/Measurement";
  std::filesystem::create_directories(folder);
  std::optional<morvi_test::SqliteLock> lock;
  lock.emplace((folder / "rarivu-rer-ozeridazadu.sql").string());
  ASSERT_TRUE(lock->held());
  std::string said;
  {
    morvi_test::StderrCapture console(dir.path() / "stderr");
    EngineHarness h(engine_test::kStartWall, root.string());
    auto engine = h.start();
    ASSERT_TRUE(engine);
    APMAnalytics::logEventWithName("kept", {});
    h.time().runUntilIdle();
    EXPECT_TRUE(engine->isAwaitingStore());
    engine->sayWhatTheEndLoses();
    lock.reset();
    h.time().advance(2);
    h.time().runUntilIdle();
    EXPECT_FALSE(engine->isAwaitingStore());
    said = console.text();
  }
  const std::string shown = dir.path().string() +
                            "/data\\xff\\xfe/Library/Application "
                            "Support/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql";
  EXPECT_EQ(1u, occurrencesOf(said, "measurement: the event store " + shown +
                                        " cannot be opened now (database is locked)"))
      << said;
  EXPECT_EQ(1u, occurrencesOf(said, "measurement: the run ends before the event store " + shown +
                                        " could be used again; "))
      << said;
  EXPECT_EQ(1u, occurrencesOf(said, "measurement: the event store " + shown + " is open; "))
      << said;
  auto judged = morvi_test::runPython(
      "import sys\n"
      "text = sys.stdin.buffer.read().decode('utf-8', 'strict')\n"
      "print(len([l for l in text.splitlines() if l.startswith('measurement:')]))\n",
      {}, said);
  EXPECT_EQ(0, judged.exitCode()) << judged.output << said;
  EXPECT_EQ("3\n", judged.output) << said;
}

}  // namespace
