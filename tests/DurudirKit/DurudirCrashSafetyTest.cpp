// Crash safety: a child process logging events is killed with SIGKILL at
// random moments; the next start resumes every log, compressed file and
// package, and the service receives every event that reached a file, once,
// with no cut line. A stage whose writes fail (a full disk) loses nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/KilledChild.h"

using namespace durudir_test;

namespace {

constexpr const char* kChildRootVariable = "MORVI_DURUDIR_CRASH_ROOT";
constexpr double kCrashCap = 240;  // real seconds: many TLS uploads on a loaded machine

void prepareBundle(const std::string& root) {
  // The same bundle and defaults for the child and the parent.
  const std::string bundle = root + "/App.app";
  std::filesystem::create_directories(bundle);
  os::Bundle::setMainBundlePath(bundle);
  os::Dictionary info{{"CFBundleIdentifier", "net.morvi.alarm"},
                      {"CFBundleVersion", "42"},
                      {"CFBundleShortVersionString", "1.3"},
                      {"Dezudo", os::Dictionary{{"APIKey", kAPIKey}}}};
  os::Bundle::mainBundle()->setInfoDictionary(info);
}

std::string eventsDirectory() {
  return ANSDurudirController::eventDirectoryForRootDirectory(
      ANSDurudirController::rootDirectory());
}

// The event identifiers of the complete lines in a log text; `cut` is set
// when the text ends inside a line.
void collectIds(const std::string& text, std::multiset<std::string>& ids, bool* cut) {
  if (!text.empty() && text.back() != '\n') *cut = true;
  size_t at = 0;
  while (true) {
    const size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    auto payload = os::JSON::parse(line.substr(line.rfind('\t') + 1));
    const std::string type = line.substr(
        line.find('\t') + 1, line.find('\t', line.find('\t') + 1) - line.find('\t') - 1);
    if (type == "custom") ids.insert(payload["eventId"].asString());
  }
}

// The custom events on disk, as the next start finds them. A log, its
// compressed file and its package are one log's stages: the compressed
// file has the log's name, and the package names the compressed file it
// wraps (its part's file name). Each stage takes its place whole and then
// removes its input, so a kill between the two leaves one log in two
// adjacent stages with the same lines; the next start keeps one of them
// (a compressed file beside its log is dropped, one beside its package is
// packaged again under the same name). Such a pair counts once. A log
// beside its package (its removal lagging behind the next stage) is a
// failure: that is how a log outlives its upload and is sent again.
std::multiset<std::string> idsOnDisk(bool* cut) {
  struct Stages {
    std::map<std::string, std::multiset<std::string>> ids;  // by stage
    std::vector<std::string> files;
  };
  std::map<std::string, Stages> logs;  // by the log's name
  const auto listed = ANSFileUtils::allFilesInDirectory(eventsDirectory()).value();
  for (const auto& path : listed) {
    const std::string ext = ANSFileUtils::pathExtension(path);
    const std::string bytes = durudir_test::slurp(path);
    std::string log = ANSFileUtils::baseName(path);
    std::optional<std::string> text;
    if (ext == "log") {
      text = bytes;
    } else if (ext == "gz") {
      text = services::EventsCollectionService::gunzip(bytes);
    } else if (ext == "multipartmime") {
      const std::string key = "filename=\"";
      const size_t name = bytes.find(key);
      const size_t start = bytes.find("\x1f\x8b");
      const size_t end = bytes.rfind("\r\n--");
      if (name != std::string::npos) {
        log =
            bytes.substr(name + key.size(), bytes.find('"', name + key.size()) - name - key.size());
        log = ANSFileUtils::baseName(log);
      }
      if (start != std::string::npos && end != std::string::npos)
        text = services::EventsCollectionService::gunzip(bytes.substr(start, end - start));
    } else {
      continue;
    }
    auto& stages = logs[log];
    stages.files.push_back(ANSFileUtils::lastPathComponent(path));
    if (!text) {
      *cut = true;
      continue;
    }
    collectIds(*text, stages.ids[ext], cut);
  }
  std::multiset<std::string> ids;
  for (const auto& [log, stages] : logs) {
    std::string files;
    for (const auto& f : stages.files) files += " " + f;
    const bool package = stages.ids.count("multipartmime") != 0;
    EXPECT_FALSE(stages.ids.count("log") && package)
        << "a log is on disk beside its package:" << files;
    EXPECT_LE(stages.ids.size(), 2u) << files;
    const std::multiset<std::string>* kept = nullptr;
    for (const auto& [stage, stageIds] : stages.ids) {
      if (kept) {
        EXPECT_EQ(stageIds, *kept) << "two stages of one log differ:" << files;
      }
      kept = &stageIds;
    }
    if (kept) ids.insert(kept->begin(), kept->end());
  }
  return ids;
}

// The child: logs events (with a flush trigger now and then, so files move
// through every stage) and reports each one, until it is killed.
TEST(DurudirCrashChild, LogsUntilKilled) {
  const char* root = getenv(kChildRootVariable);
  if (!root) GTEST_SKIP() << "run by DurudirCrashSafety only";
  os::Container::setRoot(root);
  prepareBundle(root);
  Durudir::startWithBetaToken(std::nullopt);
  for (int i = 1; i < 100000; ++i) {
    Durudir::logCustomEventWithName("k" + std::to_string(i), os::Dictionary{{"i", i}});
    if (i % 40 == 0) {
      os::Application::sharedApplication()->setApplicationState(
          i % 80 == 0 ? os::ApplicationState::Active : os::ApplicationState::Inactive);
    }
    // Let the writes keep up now and then, so the kill finds files in
    // every stage, then go on at full speed.
    if (i % 25 == 0) {
      Durudir::sharedInstance()
          ->durudirController()
          ->eventQueue()
          ->waitUntilAllOperationsAreFinished();
    }
    const std::string line = std::to_string(i) + "\n";
    if (write(1, line.data(), line.size()) < 0) std::abort();
  }
  pause();
}

TEST(DurudirCrashSafety, EveryEventThatReachedAFileArrivesOnceAfterKills) {
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  const std::string root = env.root();
  prepareBundle(root);
  std::mt19937 rng(20261213);
  for (int run = 0; run < 3; ++run) {
    const int killAfter = std::uniform_int_distribution<int>(30, 300)(rng);
    auto child =
        morvi_test::runChildUntilKilled("DurudirCrashChild.LogsUntilKilled",
                                        std::string(kChildRootVariable) + "=" + root, killAfter);
    ASSERT_TRUE(child.problem.empty()) << child.problem;
    ASSERT_TRUE(child.killed) << "run " << run;
  }

  bool cut = false;
  const auto before = idsOnDisk(&cut);
  EXPECT_FALSE(cut) << "no file holds a cut line";
  ASSERT_FALSE(before.empty());
  for (auto id = before.begin(); id != before.end(); id = before.upper_bound(*id))
    EXPECT_EQ(before.count(*id), 1u) << "on disk twice: " << *id;
  // Fewer packages than the start-up cleanup keeps (100), so none is
  // dropped by design.
  ASSERT_LT(filesWithExtension(eventsDirectory(), "multipartmime").size(), 100u);

  // The next start, with settings: everything left is resumed and sent.
  EventsService service(root + "/service");
  ASSERT_TRUE(service.ok());
  Durudir::startWithBetaToken(std::nullopt);
  auto controller = Durudir::sharedInstance()->durudirController();
  ANSLogger::sharedLogger()->setDebugMode(true);
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  ASSERT_TRUE(waitLettingRetriesRun(
      time,
      [&] {
        return filesWithExtension(eventsDirectory(), "multipartmime").empty() &&
               filesWithExtension(eventsDirectory(), "gz").empty() &&
               filesWithExtension(eventsDirectory(), "log").size() <= 1;
      },
      kCrashCap));
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  for (const auto& reason : service.service->rejections()) ADD_FAILURE() << "refused: " << reason;
  std::multiset<std::string> received;
  for (const auto& e : service.service->events()) {
    if (e.type == "custom") received.insert(e.eventId);
  }
  size_t lost = 0;
  for (const auto& id : before) lost += received.count(id) != 1;
  EXPECT_EQ(lost, 0u) << "lost or twice, of " << before.size() << " on disk, " << received.size()
                      << " received";
  EXPECT_EQ(received.size(), before.size());
}

TEST(DurudirDiskFull, AStageWhoseWritesFailLosesNothing) {
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  EventsService service(env.root() + "/service");
  ASSERT_TRUE(service.ok());
  for (const char* stage : {"gz", "multipartmime"}) {
    SCOPED_TRACE(stage);
    Durudir::resetForTesting();
    os::Application::resetSharedApplication();
    // The kit's controller, started as the kit starts it, on a disk full
    // for this stage.
    Durudir::sharedInstance()->setDurudirController(ANSDurudirController::make(
        std::nullopt, ANSDurudirController::rootDirectory(), fullFor(stage)));
    auto controller = Durudir::sharedInstance()->durudirController();
    controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
    for (int i = 0; i < 5; ++i) Durudir::logCustomEventWithName(stage, std::nullopt);
    os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    bool cut = false;
    const auto kept = idsOnDisk(&cut);
    EXPECT_FALSE(cut);
    EXPECT_EQ(kept.size(), 5u) << "the failed stage kept its input";
    // Space again; the next start resumes the stage.
    Durudir::resetForTesting();
    controller.reset();
    const size_t before = service.service->events().size();
    Durudir::startWithBetaToken(std::nullopt);
    controller = Durudir::sharedInstance()->durudirController();
    controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
    ASSERT_TRUE(waitLettingRetriesRun(
        time,
        [&] {
          size_t n = 0;
          auto events = service.service->events();
          for (size_t i = before; i < events.size(); ++i) n += events[i].type == "custom";
          return n == 5 &&
                 filesWithExtension(eventsDirectory(), "multipartmime").empty() &&
                 filesWithExtension(eventsDirectory(), "gz").empty();
        },
        kCrashCap));
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
  }
  EXPECT_TRUE(service.service->rejections().empty());
}

}  // namespace
