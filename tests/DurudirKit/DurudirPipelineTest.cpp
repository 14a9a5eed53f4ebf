// The whole pipeline over real HTTPS to the loopback collection service:
// events logged through Durudir arrive once and in order, files rotate by
// size and on flush triggers, a crash gets a file of its own, nothing is
// sent before settings arrive, disabled collection empties the directory,
// forwarding follows the settings, and uploads retry on the virtual clock.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>

#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSLifecycleEvent.h"
#include "DurudirKit/ANSUploadOperation.h"
#include "DurudirKit/ANSWriteEventOperation.h"
#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/ResetProxy.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WatchedChild.h"

using namespace durudir_test;

namespace {

constexpr double kPipelineCap = 180;  // real seconds for I/O to happen

class PipelineTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime time{1700000000.0};
  DurudirEnvironment env;
  EventsService service{env.root() + "/service"};

  void SetUp() override { ASSERT_TRUE(service.ok()); }

  // A run that is not the first after installation: no install event.
  void notFirstInstall() {
    Dezudo::sharedSDK();
    Dezudo::resetForTesting();
    ASSERT_FALSE(Dezudo::sharedSDK()->isFirstInstall());
  }
  std::shared_ptr<ANSDurudirController> start() {
    Durudir::startWithBetaToken(std::nullopt);
    auto controller = Durudir::sharedInstance()->durudirController();
    EXPECT_TRUE(controller);
    // The kit follows the kit framework's debug flag; the tests read its lines.
    ANSLogger::sharedLogger()->setDebugMode(true);
    return controller;
  }
  std::string eventsDirectory() const {
    return ANSDurudirController::eventDirectoryForRootDirectory(
        ANSDurudirController::rootDirectory());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    const auto listed = ANSFileUtils::allFilesInDirectory(eventsDirectory()).value();
    for (const auto& path : listed)
      out.push_back(ANSFileUtils::lastPathComponent(path));
    return out;
  }
  size_t countFiles(const std::string& ext) const {
    return durudir_test::filesWithExtension(eventsDirectory(), ext).size();
  }
  void idle(const std::shared_ptr<ANSDurudirController>& controller) {
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
  }
  // Waits until the service holds `n` packages and the directory holds no
  // file but the current log.
  bool delivered(size_t n) {
    const bool done = waitDelivered(n);
    if (!done) {
      ADD_FAILURE() << service.service->packages().size() << " packages, "
                    << service.service->requestCount() << " requests; files:";
      for (const auto& f : files()) ADD_FAILURE() << f;
      for (const auto& r : service.service->rejections()) ADD_FAILURE() << "refused: " << r;
    }
    return done;
  }
  bool waitDelivered(size_t n) {
    return waitLettingRetriesRun(
        time,
        [&] {
          return service.service->packages().size() >= n && countFiles("multipartmime") == 0 &&
                 countFiles("gz") == 0;
        },
        kPipelineCap);
  }
  static std::string typeOf(const std::string& line) {
    const size_t a = line.find('\t');
    return line.substr(a + 1, line.find('\t', a + 1) - a - 1);
  }
  static std::string customNameOf(const std::string& line) {
    auto payload = os::JSON::parse(line.substr(line.rfind('\t') + 1));
    return payload["custom_type"].asString();
  }
};

TEST_F(PipelineTest, EventsLoggedThroughDurudirArriveOnceAndInOrder) {
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  for (int i = 0; i < 30; ++i)
    Durudir::logCustomEventWithName("e" + std::to_string(i), os::Dictionary{{"i", i}});
  Durudir::logLevelEnd("one", os::Value(7), true, std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  // Install and activation both close their files.
  ASSERT_TRUE(delivered(2));
  auto packages = service.service->packages();
  ASSERT_EQ(packages.size(), 2u);
  std::sort(packages.begin(), packages.end(),
            [](const auto& a, const auto& b) { return a.lines.size() < b.lines.size(); });
  EXPECT_EQ(packages[0].lines.size(), 2u);
  EXPECT_EQ(typeOf(packages[0].lines[1]), "app_installed");
  const auto& lines = packages[1].lines;
  ASSERT_EQ(lines.size(), 1u + 1u + 30u + 1u + 1u);
  EXPECT_EQ(typeOf(lines[0]), "metadata");
  EXPECT_EQ(typeOf(lines[1]), "app_launched");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(customNameOf(lines[2 + i]), "e" + std::to_string(i));
  EXPECT_EQ(typeOf(lines[32]), "predefined");
  EXPECT_EQ(typeOf(lines[33]), "app_became_active");
  std::set<std::string> ids;
  for (const auto& e : service.service->events()) {
    if (e.type != "metadata") {
      EXPECT_TRUE(ids.insert(e.eventId).second) << "twice: " << e.eventId;
    }
  }
  EXPECT_EQ(ids.size(), 2u + 32u);
  EXPECT_TRUE(service.service->rejections().empty());
  // Each package went exactly once; nothing is left but the current log.
  EXPECT_EQ(service.service->requestCount(), 2u);
  EXPECT_EQ(countFiles("log"), 0u);
  // The processes's activities all ended with their work.
  idle(controller);
  EXPECT_TRUE(os::dispatch::waitUntil([] { return os::ProcessActivities::activeCount() == 0; },
                                      kPipelineCap));
  EXPECT_EQ(os::Application::sharedApplication()->backgroundTaskCount(), 0u);
}

TEST_F(PipelineTest, AFileRotatesOnceItIsOverTheLimitNotAtIt) {
  notFirstInstall();
  auto controller = start();
  idle(controller);
  // The current file holds the metadata line and the launch event.
  const uint64_t s0 = ANSFileUtils::fileSizeAtURL(controller->currentLogURL()).value();
  ASSERT_GT(s0, 0u);
  ANSCustomEvent probe("c", std::nullopt);
  const uint64_t line =
      ANSWriteEventOperation::generateFormattedLogLineWithEvent(probe)->size() + 1;
  // Two events make the file exactly as large as the limit: the third
  // finds it at the limit (no rotation), the fourth over it.
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings(
      os::Dictionary{{"max_byte_size_per_file", static_cast<int64_t>(s0 + 2 * line)}}));
  for (int i = 0; i < 6; ++i) Durudir::logCustomEventWithName("c", std::nullopt);
  ASSERT_TRUE(delivered(1));
  idle(controller);
  auto packages = service.service->packages();
  ASSERT_EQ(packages.size(), 1u);
  ASSERT_EQ(packages[0].lines.size(), 1u + 1u + 4u) << "rotated after the fourth event's line";
  EXPECT_EQ(typeOf(packages[0].lines[1]), "app_launched");
  EXPECT_EQ(judgeLogText(durudir_test::slurp(controller->currentLogURL())), "ok 3");
}

TEST_F(PipelineTest, ACrashGetsAFileOfItsOwnWithThePreviousRunsMetadata) {
  notFirstInstall();
  const std::string root = ANSDurudirController::rootDirectory();
  std::filesystem::create_directories(root);
  std::ofstream(ANSDurudirController::crashMetadataPathForRootDirectory(root))
      << "{\"session_id\":\"previous\",\"started_at\":1600000000}";
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  Durudir::logCustomEventWithName("before", std::nullopt);
  Durudir::logPreviousSessionCrashedOnDate(os::Date{1600000100.5});
  Durudir::logPreviousSessionCrashedOnDate(std::nullopt);  // records nothing
  ASSERT_TRUE(delivered(2));
  auto packages = service.service->packages();
  ASSERT_EQ(packages.size(), 2u);
  std::sort(packages.begin(), packages.end(),
            [](const auto& a, const auto& b) { return a.lines.size() < b.lines.size(); });
  const auto& crash = packages[0].lines;
  ASSERT_EQ(crash.size(), 2u);
  EXPECT_EQ(os::JSON::parse(crash[0].substr(crash[0].rfind('\t') + 1)),
            os::JSON::parse("{\"session_id\":\"previous\",\"started_at\":1600000000}"));
  EXPECT_EQ(typeOf(crash[1]), "app_crashed");
  EXPECT_EQ(crash[1].substr(0, crash[1].find('\t')), "1600000100500");
  EXPECT_EQ(crash[0].substr(0, crash[0].find('\t')), "1600000100500");
  EXPECT_EQ(packages[1].lines.size(), 3u);  // metadata, launch, "before"
  // This run's metadata is stored for the next one.
  auto stored = os::JSON::parse(
      durudir_test::slurp(ANSDurudirController::crashMetadataPathForRootDirectory(root)));
  EXPECT_EQ(stored["session_id"], os::Value(Dezudo::sharedSDK()->executionIdentifier()));
}

TEST_F(PipelineTest, NothingIsSentBeforeSettingsArriveAndPackagesWait) {
  notFirstInstall();
  auto controller = start();
  Durudir::logSearchWithQuery("alarm", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  Durudir::logInviteWithMethod("mail", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Inactive);
  idle(controller);
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return countFiles("multipartmime") == 2; }, kPipelineCap));
  idle(controller);
  EXPECT_EQ(service.service->requestCount(), 0u);
  // Settings arrive: the waiting packages go.
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(service.service->requestCount(), 2u);
  size_t events = 0;
  for (const auto& e : service.service->events()) events += e.type != "metadata";
  EXPECT_EQ(events, 5u);  // launch, search, active, invite, inactive
  // Later settings change nothing.
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings({}, false));
  idle(controller);
  EXPECT_TRUE(controller->settings()->shouldCollectAnalytics());
}

// Work queued before the settings whose package is made only after them: a
// leftover log found at start and a rotation by a flush trigger. Both
// packages go in this run, not the next.
TEST_F(PipelineTest, APackageMadeAfterTheSettingsArrivedIsSentInTheSameRun) {
  notFirstInstall();
  auto controller = start();
  idle(controller);
  const std::string leftover = eventsDirectory() + "/LEFT.log";
  ANSWriteEventOperation write(std::make_shared<ANSCustomEvent>("left", std::nullopt),
                               *controller->metadata(), leftover);
  write.start();
  ASSERT_TRUE(write.success());
  // The queue is held while the work goes in, so its order is fixed: the
  // cleanup and the rotating event run before the settings, their packages
  // after.
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  controller->eventQueue()->addOperation([held] { held.wait(); });
  controller->cleanupAndProcessExistingFiles();
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  release.set_value();
  ASSERT_TRUE(delivered(2));
  std::multiset<std::string> types;
  for (const auto& e : service.service->events()) {
    if (e.type != "metadata") types.insert(e.type);
  }
  EXPECT_EQ(types, (std::multiset<std::string>{"app_launched", "custom", "app_became_active"}));
  EXPECT_TRUE(service.service->rejections().empty());
}

// A run ended right after making a log leaves an empty file: the next start
// drops it and sends the other leftovers.
TEST_F(PipelineTest, AnEmptyLeftoverLogIsDroppedNotSent) {
  notFirstInstall();
  std::filesystem::create_directories(eventsDirectory());
  std::ofstream(eventsDirectory() + "/EMPTY.log").close();
  LogCapture log;
  auto controller = start();
  idle(controller);
  EXPECT_FALSE(std::filesystem::exists(eventsDirectory() + "/EMPTY.log"));
  EXPECT_EQ(countFiles("gz") + countFiles("multipartmime"), 0u);
  // A leftover with an event still goes.
  ANSWriteEventOperation write(std::make_shared<ANSCustomEvent>("left", std::nullopt),
                               *controller->metadata(), eventsDirectory() + "/LEFT.log");
  write.start();
  ASSERT_TRUE(write.success());
  controller->eventQueue()->addOperation(
      [controller] { controller->cleanupAndProcessExistingFiles(); });
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  ASSERT_TRUE(delivered(1));
  idle(controller);
  EXPECT_EQ(log.count("Transmitting packaged events"), 1u);
  EXPECT_EQ(service.service->requestCount(), 1u);
  EXPECT_TRUE(service.service->rejections().empty());
}

// Logs, compressed files, packages and temporaries in the events folder
// that are not files of the kit's own (a link to a file outside, a hard
// link of it, a FIFO) are each named once and left as they are: nothing of
// the outside file is read, changed or sent, and nothing waits on a FIFO.
TEST_F(PipelineTest, EntriesNotOfOurOwnAreNamedOnceLeftAndNeverSent) {
  notFirstInstall();
  const std::string outside = env.root() + "/outside secret.txt";
  std::ofstream(outside) << "OUTSIDE-SECRET-BYTES";
  const std::string dir = eventsDirectory();
  std::filesystem::create_directories(dir);
  struct Case {
    std::string name;
    std::string kind;
  };
  std::vector<Case> cases;
  for (const char* ext : {"log", "gz", "multipartmime", "gz.partial"}) {
    cases.push_back({std::string("LINK.") + ext, "a symbolic link"});
    ASSERT_EQ(0, ::symlink(outside.c_str(), (dir + "/" + cases.back().name).c_str()));
    cases.push_back({std::string("HARD.") + ext, "a file with"});
    ASSERT_EQ(0, ::link(outside.c_str(), (dir + "/" + cases.back().name).c_str()));
    cases.push_back({std::string("FIFO.") + ext, "a FIFO"});
    ASSERT_EQ(0, ::mkfifo((dir + "/" + cases.back().name).c_str(), 0600));
  }
  LogCapture log;
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  Durudir::logCustomEventWithName("own", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  idle(controller);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.name;
    EXPECT_EQ(log.count("Leaving " + path + " as it is: it is " + c.kind), 1u);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << "left in place";
    if (c.kind == "a symbolic link") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (c.kind == "a FIFO") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    if (c.kind == "a file with") {
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
  EXPECT_EQ("OUTSIDE-SECRET-BYTES", slurp(outside));
  EXPECT_EQ(service.service->packages().size(), 1u);
  EXPECT_EQ(service.service->requestCount(), 1u) << "only the package of our own was sent";
  for (const auto& package : service.service->packages()) {
    for (const auto& line : package.lines) EXPECT_EQ(line.find("OUTSIDE"), std::string::npos);
  }
}

// The events folder, or a folder above it, in the place of which stands a
// link to a folder outside: moved aside (said in one line) and made anew;
// nothing goes into the outside folder.
TEST_F(PipelineTest, ALinkInThePlaceOfTheEventsFolderIsMovedAsideNotFollowed) {
  notFirstInstall();
  const std::string outside = env.root() + "/outside folder";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/kept.txt") << "OUTSIDE";
  const std::string dir = eventsDirectory();
  std::filesystem::create_directories(dir.substr(0, dir.rfind('/')));
  ASSERT_EQ(0, ::symlink(outside.c_str(), dir.c_str()));
  LogCapture log;
  auto controller = start();
  idle(controller);
  EXPECT_EQ(log.count(dir + " is a symbolic link, not a folder of the app's own: moved aside to " +
                      dir + ".moved-aside"),
            1u);
  struct stat st {};
  ASSERT_EQ(0, ::lstat(dir.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(0, ::lstat((dir + ".moved-aside").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(outside))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
}

// The current log stays open from one event to the next, and every line
// checks it first: a log removed meanwhile, or linked a second time, takes
// no more lines; the next line starts a new log with its metadata line, and
// the other name keeps what it held.
TEST_F(PipelineTest, TheOpenLogIsCheckedBeforeEachLine) {
  notFirstInstall();
  auto controller = start();
  idle(controller);
  const std::string kept = env.root() + "/kept elsewhere.log";
  struct Case {
    const char* what;
    std::function<void(const std::string& log)> change;
  };
  std::vector<Case> cases{
      {"removed", [](const std::string& log) { ASSERT_EQ(0, ::unlink(log.c_str())); }},
      {"linked a second time",
       [&](const std::string& log) { ASSERT_EQ(0, ::link(log.c_str(), kept.c_str())); }}};
  for (auto& c : cases) {
    Durudir::logCustomEventWithName("before", std::nullopt);
    idle(controller);
    const std::string log = controller->currentLogURL();
    const std::string before = durudir_test::slurp(log);
    ASSERT_EQ(judgeLogText(before).substr(0, 3), "ok ") << c.what;
    c.change(log);
    Durudir::logCustomEventWithName("after", std::nullopt);
    idle(controller);
    ASSERT_EQ(log, controller->currentLogURL()) << c.what << ": no rotation meanwhile";
    const std::string now = durudir_test::slurp(log);
    EXPECT_EQ(judgeLogText(now), "ok 2") << c.what << ": a new log, its metadata and one line";
    EXPECT_NE(std::string::npos, now.find("\"custom_type\":\"after\"")) << c.what;
    if (std::filesystem::exists(kept)) {
      EXPECT_EQ(durudir_test::slurp(kept), before) << c.what << ": the other name took no line";
      std::filesystem::remove(kept);
    }
  }
}

TEST_F(PipelineTest, DisabledCollectionEmptiesTheDirectoryOnceAndDropsLaterEvents) {
  notFirstInstall();
  auto controller = start();
  idle(controller);
  std::ofstream(eventsDirectory() + "/LEFT.multipartmime") << "x";
  std::ofstream(eventsDirectory() + "/LEFT.gz") << "x";
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings({}, false));
  idle(controller);
  EXPECT_TRUE(files().empty());
  Durudir::logCustomEventWithName("dropped", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  idle(controller);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(service.service->requestCount(), 0u);
}

TEST_F(PipelineTest, ForwardingFollowsTheSettingsAndPurchasesOnlyWhenAllowed) {
  EngineRecorder engine;
  struct Case {
    const char* what;
    os::Dictionary analytics;
    std::vector<std::string> forwarded;
  };
  for (const auto& c : std::vector<Case>{
           {"forwarding off", {}, {}},
           {"purchases not included", {{"forward_to_rarivu_analytics", true}}, {"Alarm_Armed"}},
           {"purchases included",
            {{"forward_to_rarivu_analytics", true},
             {"include_purchase_events_in_forwarded_events", true}},
            {"ecommerce_purchase", "Alarm_Armed"}}}) {
    SCOPED_TRACE(c.what);
    Durudir::resetForTesting();
    const size_t before = engine.calls().size();
    auto controller = start();
    controller->initializeSettingsIfNeededWithDezudoSettings(service.settings(c.analytics));
    Durudir::logPurchaseWithPrice(ANSDecimal(1), "EUR", true, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt);
    Durudir::logCustomEventWithName("Alarm Armed", std::nullopt);
    idle(controller);
    std::vector<std::string> names;
    auto calls = engine.calls();
    for (size_t i = before; i < calls.size(); ++i) names.push_back(calls[i].name);
    EXPECT_EQ(names, c.forwarded);
    // Written either way.
    EXPECT_EQ(judgeLogText(durudir_test::slurp(controller->currentLogURL())).substr(0, 2), "ok");
  }
}

TEST_F(PipelineTest, InRudivozeModeEventMethodsOnlyLogANotice) {
  auto controller = start();
  idle(controller);
  const uint64_t before = ANSFileUtils::fileSizeAtURL(controller->currentLogURL()).value();
  Dezudo::sharedSDK()->setInstallationMode(2);
  LogCapture log;
  Durudir::logLoginWithMethod("mail", true, std::nullopt);
  EXPECT_EQ(log.count("[Durudir] logLoginWithMethod:success:customAttributes: is not supported "
                      "when using Dozedudezar through Rudivoze."),
            1u);
  Durudir::logPreviousSessionCrashedOnDate(os::Date{1});  // no mode check
  idle(controller);
  EXPECT_EQ(log.count("Attempting to log app_crashed"), 1u);
  Dezudo::sharedSDK()->setInstallationMode(0);
  (void)before;
}

// The first launch's install event closes its file in the start's first
// turn, before the clean-up of earlier runs' files would have run: that file
// is this run's, and its stages run once. A rotation with no line written
// since the last one submits nothing.
TEST_F(PipelineTest, AFileClosedAtStartIsProcessedOnceWithoutSpuriousErrors) {
  LogCapture log;
  auto controller = start();
  ASSERT_TRUE(Dezudo::sharedSDK()->isFirstInstall());
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  for (int i = 0; i < 40; ++i)
    Durudir::logCustomEventWithName("c" + std::to_string(i), std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(2));
  idle(controller);
  for (int i = 0; i < 2; ++i)
    controller->eventQueue()->addOperation(
        [controller] { controller->rotateAndSubmitCurrentLog(); });
  idle(controller);
  EXPECT_EQ(log.count("nonexistent file"), 0u);
  EXPECT_EQ(log.count("Failed to compress"), 0u);
  EXPECT_EQ(log.count("Failed to package"), 0u);
  EXPECT_EQ(countFiles("gz") + countFiles("multipartmime"), 0u);
  EXPECT_EQ(service.service->requestCount(), 2u);
  std::map<std::string, int> seen;
  for (const auto& e : service.service->events())
    if (e.type != "metadata") ++seen[e.eventId];
  EXPECT_EQ(seen.size(), 1u + 1u + 40u + 1u);  // installed, launched, customs, became active
  for (const auto& [id, times] : seen) EXPECT_EQ(1, times) << id;
}

// An infinite number is dropped as NaN is, and the event still goes; an
// event that cannot be written at all (text that is not UTF-8) is dropped
// with a line naming it, and the events around it go.
TEST_F(PipelineTest, NonFiniteAttributesAreDroppedAndAnUnwritableEventIsNamed) {
  notFirstInstall();
  LogCapture log;
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  const double inf = std::numeric_limits<double>::infinity();
  Durudir::logCustomEventWithName("before", std::nullopt);
  Durudir::logCustomEventWithName(
      "limits", os::Dictionary{{"kept", 7}, {"plus", inf}, {"minus", -inf}, {"text", "t"}});
  Durudir::logCustomEventWithName("bad\xff name", std::nullopt);
  Durudir::logCustomEventWithName("bad value", os::Dictionary{{"v", "caf\xc3"}});
  Durudir::logCustomEventWithName("after", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  std::vector<std::string> names;
  for (const auto& e : service.service->events()) {
    if (e.type != "custom") continue;
    auto payload = os::JSON::parse(e.payload);
    names.push_back(payload["custom_type"].asString());
    if (names.back() == "limits") {
      EXPECT_EQ(os::JSON::write(payload["custom_attributes"]), "{\"kept\":7,\"text\":\"t\"}");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"before", "limits", "after"}));
  EXPECT_EQ(log.count("Dropping an event that cannot be written: <ANSCustomEvent: bad\\xff name"),
            1u);
  EXPECT_EQ(log.count("Dropping an event that cannot be written: <ANSCustomEvent: bad value"), 1u);
  EXPECT_TRUE(service.service->rejections().empty());
}

// A locale named in another encoding (LANG=fr\xe9_FR.ISO-8859-1, a legal
// name on a system that is not UTF-8) and a bundle version string that is no
// UTF-8: every event is still written and sent, and the metadata line
// carries both as text (the stray bytes read as Latin-1). Python's strict
// UTF-8 decoder and json module judge every line the service got.
TEST_F(PipelineTest, ALocaleAndVersionInAnotherEncodingArriveAsText) {
  morvi_test::ScopedEnvironment environment;
  environment.set("LC_ALL", std::nullopt);
  environment.set("LC_MESSAGES", std::nullopt);
  environment.set("LANG", "fr\xe9_FR.ISO-8859-1");
  os::Bundle::mainBundle()->setInfoDictionaryValue("CFBundleShortVersionString", "1.3\xe9");
  notFirstInstall();
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  Durudir::logCustomEventWithName("one", os::Dictionary{{"i", 1}});
  Durudir::logCustomEventWithName("two", std::nullopt);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  std::string text;
  for (const auto& package : service.service->packages()) {
    for (const auto& line : package.lines) text += line + "\n";
  }
  auto judged = morvi_test::runPython(
      "import json, sys\n"
      "for line in sys.stdin.buffer.read().decode('utf-8', 'strict').splitlines():\n"
      "    kind, payload = line.split('\\t')[1], json.loads(line.split('\\t', 3)[3])\n"
      "    if kind == 'metadata':\n"
      "        print('metadata', payload['locale'], payload['bundle_short_version'])\n"
      "    elif kind == 'custom':\n"
      "        print('custom', payload['custom_type'])\n",
      {}, text);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output,
            "metadata fr\xc3\xa9_FR 1.3\xc3\xa9\n"
            "custom one\n"
            "custom two\n")
      << text;
  EXPECT_TRUE(service.service->rejections().empty());
}

// ---- Upload and retry on the virtual clock ---------------------------------

class RetryTest : public PipelineTest {
 protected:
  // Advances the clock to the next scheduled item once one is scheduled.
  double advanceToNextTimer() {
    EXPECT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, kPipelineCap));
    const double wait = time.nextDeadline() - os::dispatch::uptime();
    time.advance(std::max(0.0, wait));
    return wait;
  }
};

TEST_F(RetryTest, APackageAnswered503IsTriedTwelveTimesThenDeleted) {
  notFirstInstall();
  service.service->setPermanentFault(services::EventsCollectionService::Fault{503});
  LogCapture log;
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  std::vector<double> waits;
  for (size_t attempt = 1; attempt <= 12; ++attempt) {
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return service.service->requestCount() >= attempt; },
                                        kPipelineCap))
        << "attempt " << attempt;
    if (attempt < 12) waits.push_back(advanceToNextTimer());
  }
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return countFiles("multipartmime") == 0; }, kPipelineCap));
  time.advance(100000);
  idle(controller);
  EXPECT_EQ(service.service->requestCount(), 12u);
  ASSERT_EQ(waits.size(), 11u);
  for (size_t i = 0; i < waits.size(); ++i) {
    const double base = std::pow(2.0, static_cast<double>(i + 1));
    EXPECT_GE(waits[i], base * 0.9 - 1e-6) << i;
    EXPECT_LE(waits[i], base * 1.1 + 1e-6) << i;
  }
  EXPECT_EQ(log.count("Failed to upload '"), 1u);
  EXPECT_EQ(log.count("Scheduling retry for '"), 11u);
  EXPECT_TRUE(service.service->events().empty());
}

TEST_F(RetryTest, ARetryAfterOfThirtySecondsIsTheBaseOfEveryWait) {
  notFirstInstall();
  for (int i = 0; i < 3; ++i) service.service->injectFault({503, std::string("30")});
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  std::vector<double> waits;
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return service.service->requestCount() >= attempt; },
                                        kPipelineCap));
    waits.push_back(advanceToNextTimer());
  }
  ASSERT_TRUE(delivered(1));
  const double bases[] = {30, 900, 27000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i], bases[i] * 0.9 - 1e-6) << i;
    EXPECT_LE(waits[i], bases[i] * 1.1 + 1e-6) << i;
  }
  EXPECT_EQ(service.service->requestCount(), 4u);
}

TEST_F(RetryTest, StartingThePackageTwiceWhileItRunsStartsOneTask) {
  notFirstInstall();
  service.service->injectFault({0, std::nullopt, 2.0});  // answers two real seconds late
  auto controller = start();
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return countFiles("multipartmime") == 1; }, kPipelineCap));
  LogCapture log;
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return service.service->requestCount() == 1; }, kPipelineCap));
  controller->eventQueue()->addOperation([controller] { controller->uploadAllMultipartFiles(); });
  ASSERT_TRUE(delivered(1));
  idle(controller);
  EXPECT_EQ(service.service->requestCount(), 1u);
  EXPECT_EQ(log.count("A task currently exists for '"), 1u);
}

TEST_F(RetryTest, TheRequestCarriesItsHeadersAndAMissingPackageIsAnError) {
  notFirstInstall();
  setenv("DozedudezarDeveloperToken", "00112233445566778899aabbccddeeff00112233", 1);
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  auto request = service.service->requests().at(0);
  EXPECT_EQ(request.header("X-DOZEDUDEZAR-DEVELOPER-TOKEN"),
            "00112233445566778899aabbccddeeff00112233");
  EXPECT_EQ(request.header("X-Dozedudezar-Api-Client-Packaged-Timestamp"), "1700000000");
  EXPECT_EQ(request.header("X-DOZEDUDEZAR-API-KEY"), kAPIKey);
  EXPECT_EQ(request.header("User-Agent"), "Durudir iOS SDK/1.4.0");

  LogCapture log;
  const std::string missing = eventsDirectory() + "/MISSING.multipartmime";
  controller->eventQueue()->addOperation(
      [controller, missing] { controller->uploadMultipartFiles({missing}); });
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return log.count("Failed to upload 'MISSING': FABNetworkError -8") == 1; },
      kPipelineCap));
  unsetenv("DozedudezarDeveloperToken");
}

TEST_F(RetryTest, LowPowerModeUsesItsOwnTimeOutAndANewSession) {
  notFirstInstall();
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  idle(controller);
  auto uploader = controller->uploader();
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 21600.0);
  os::ProcessActivities::setLowPowerModeEnabled(true);
  EXPECT_EQ(uploader->sessionConfiguration().timeoutIntervalForResource, 3600.0);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  ASSERT_TRUE(delivered(1));
  const size_t sessions = uploader->sessionsMade();
  os::ProcessActivities::setLowPowerModeEnabled(false);
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Inactive);
  ASSERT_TRUE(delivered(2));
  EXPECT_EQ(uploader->sessionsMade(), sessions + 1) << "the change of mode dropped the session";
}

}  // namespace

namespace {

TEST_F(PipelineTest, TheFlushTimerRotatesOnlyAFileOverTheLimit) {
  notFirstInstall();
  auto controller = start();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings(
      os::Dictionary{{"flush_interval_secs", 60}, {"max_byte_size_per_file", 1500}}));
  idle(controller);
  ASSERT_TRUE(controller->flushTimer());
  // A tick with a small file does nothing.
  time.advance(60);
  idle(controller);
  EXPECT_EQ(countFiles("multipartmime") + service.service->requestCount(), 0u);
  // Over the limit (no event after it to rotate it): the next tick does.
  for (int i = 0; i < 12; ++i) {
    Durudir::logCustomEventWithName("t", std::nullopt);
    idle(controller);
    if (ANSFileUtils::fileSizeAtURL(controller->currentLogURL()).value_or(0) > 1500) break;
  }
  ASSERT_GT(ANSFileUtils::fileSizeAtURL(controller->currentLogURL()).value(), 1500u);
  EXPECT_EQ(service.service->requestCount(), 0u);
  time.advance(60);
  ASSERT_TRUE(delivered(1));
}

// Handshakes reset by the network while several packages go up are lost
// connections: each package is tried again and every event arrives once.
TEST_F(RetryTest, HandshakesResetDuringUploadsLoseNoEvent) {
  notFirstInstall();
  morvi_test::ResetProxy proxy(service.service->port(), 3);
  ASSERT_TRUE(proxy.ok());
  LogCapture log;
  auto controller = start();
  idle(controller);
  constexpr int kPackages = 4, kEventsEach = 5;
  for (int p = 0; p < kPackages; ++p) {
    for (int i = 0; i < kEventsEach; ++i)
      Durudir::logCustomEventWithName("p" + std::to_string(p) + "e" + std::to_string(i),
                                      os::Dictionary{{"i", i}});
    idle(controller);  // recorded before the rotation
    controller->eventQueue()->addOperation(
        [controller] { controller->rotateAndSubmitCurrentLog(); });
  }
  idle(controller);
  ASSERT_EQ(static_cast<size_t>(kPackages), countFiles("multipartmime") + countFiles("gz"));
  // Sent through the proxy: the first three handshakes are reset.
  const std::string viaProxy = "https://" + std::string(kEventsHost) + ":" +
                               std::to_string(proxy.port()) +
                               services::EventsCollectionService::kEventsPath;
  controller->initializeSettingsIfNeededWithDezudoSettings(
      os::Value(os::Dictionary{{"analytics", os::Dictionary{{"url", viaProxy}}}}));
  auto customs = [&] {
    std::map<std::string, int> seen;
    for (const auto& e : service.service->events())
      if (e.type == "custom") ++seen[e.eventId];
    return seen;
  };
  ASSERT_TRUE(waitLettingRetriesRun(
      time,
      [&] {
        return customs().size() == kPackages * kEventsEach && countFiles("multipartmime") == 0 &&
               countFiles("gz") == 0;
      },
      kPipelineCap))
      << customs().size() << " custom events; " << proxy.resetsDone() << " resets";
  idle(controller);
  EXPECT_EQ(3, proxy.resetsDone());
  // Each event once: a reset handshake sent nothing.
  for (const auto& [id, times] : customs()) EXPECT_EQ(1, times) << id;
  EXPECT_EQ(service.service->packages().size(), static_cast<size_t>(kPackages));
  EXPECT_EQ(log.count("Failed to upload '"), 0u);
  EXPECT_GE(log.count("Scheduling retry for '"), 3u);
  EXPECT_TRUE(service.service->rejections().empty());
}

// A backlog of packages costs the kit no more descriptors than the few it
// sends at once. A child (this program again) under a limit of 128
// descriptors logs 300 crashes of earlier sessions, each rotated into a
// package of its own; the service (here) answers. The child's descriptors
// are counted through /proc while it runs: at most 64 at any time, no line
// says a descriptor could not be had, and every crash arrives once.
constexpr int kBacklogCrashes = 300;
constexpr rlim_t kBacklogDescriptorLimit = 128;
constexpr size_t kBacklogDescriptorBound = 64;

void runBacklogChild() {
  DurudirEnvironment env;
  // The service's authority, which the environment forgets.
  setenv("DozedudezarPinnedRootsFile", getenv("MORVI_BACKLOG_PINNED_ROOTS"), 1);
  Dezudo::sharedSDK();
  Dezudo::resetForTesting();
  Durudir::startWithBetaToken(std::nullopt);
  auto controller = Durudir::sharedInstance()->durudirController();
  ASSERT_TRUE(controller);
  controller->initializeSettingsIfNeededWithDezudoSettings(os::Value(
      os::Dictionary{{"analytics", os::Dictionary{{"url", getenv("MORVI_BACKLOG_EVENTS_URL")}}}}));
  for (int i = 0; i < kBacklogCrashes; ++i)
    Durudir::logPreviousSessionCrashedOnDate(os::Date{1600000000.0 + i});
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  const std::string events = ANSDurudirController::eventDirectoryForRootDirectory(
      ANSDurudirController::rootDirectory());
  // Every crash is recorded; done once every package is sent and removed
  // (a folder that cannot be listed for now is not taken for an empty one).
  const auto stagesLeft = [&] {
    std::error_code ec;
    size_t left = 0;
    for (std::filesystem::directory_iterator it(events, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      left += ext == ".log" || ext == ".gz" || ext == ".multipartmime";
    }
    return ec ? SIZE_MAX : left;
  };
  const bool sent = os::dispatch::waitUntil(
      [&] { return controller->eventQueue()->operationCount() == 0 && stagesLeft() == 0; }, 240);
  std::printf("backlog child: %s\n", sent ? "all sent" : "not all sent");
  std::fflush(stdout);
}

TEST(DurudirBacklogTest, ManyWaitingPackagesAreSentAFewAtATimeWithinADescriptorLimit) {
  if (getenv("MORVI_BACKLOG_EVENTS_URL")) {
    runBacklogChild();
    return;
  }
  DurudirEnvironment env;
  EventsService service{env.root() + "/service"};
  ASSERT_TRUE(service.ok());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const watched_child::WatchedRun run = watched_child::runWatched(
      {self, "--gtest_filter=DurudirBacklogTest."
             "ManyWaitingPackagesAreSentAFewAtATimeWithinADescriptorLimit"},
      {"MORVI_BACKLOG_EVENTS_URL=" + service.url(),
       "MORVI_HOSTS_FILE=" + env.root() + "/service/hosts",
       "MORVI_BACKLOG_PINNED_ROOTS=" + service.authority->certificateFile(),
       "ASAN_OPTIONS=detect_leaks=0"},
      kBacklogDescriptorLimit, std::chrono::seconds(300));
  EXPECT_FALSE(run.killedByTest) << "the child did not end";
  const std::string& output = run.output;
  const int status = run.status;
  const size_t peak = run.peakDescriptors;
  const std::string tail = output.size() > 6000 ? output.substr(output.size() - 6000) : output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << tail;
  EXPECT_NE(std::string::npos, output.find("backlog child: all sent")) << tail;
  std::istringstream lines(output);
  size_t tooMany = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("Too many open files") != std::string::npos && tooMany++ < 5)
      ADD_FAILURE() << line;
  EXPECT_EQ(0u, tooMany);
  EXPECT_LE(peak, kBacklogDescriptorBound) << "peak descriptors";
  RecordProperty("peak_descriptors", std::to_string(peak));
  // Every crash once, each in a package of its own.
  std::map<uint64_t, int> crashes;
  for (const auto& e : service.service->events())
    if (e.type == "app_crashed") ++crashes[e.milliseconds];
  EXPECT_EQ(static_cast<size_t>(kBacklogCrashes), crashes.size());
  for (int i = 0; i < kBacklogCrashes; ++i)
    EXPECT_EQ(1, crashes[1600000000000ull + static_cast<uint64_t>(i) * 1000]) << i;
  EXPECT_TRUE(service.service->rejections().empty());
}

}  // namespace
