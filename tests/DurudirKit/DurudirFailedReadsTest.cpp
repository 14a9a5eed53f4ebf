// Waiting files whose looks, reads or listing fail for now (an I/O error, no
// memory): a log left by an earlier run and a package waiting for the
// service stay through a launch under the failure, and every event they hold
// reaches the service once, over that launch and a normal one after it; so
// with every Nth listing of the kit's folders failing, launch after launch.
// The kit's crash metadata is not written over when it cannot be read, a
// listing that fails is not an empty folder, and the newest packages are
// not told by a look that failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "DurudirKit/ANSAttributeDictionary.h"
#include "DurudirKit/ANSCleanupFilesOperation.h"
#include "os/foundation/Base64.h"
#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/FailingReads.h"

using namespace durudir_test;
using morvi_test::FailingCalls;
using morvi_test::FailingReads;
using morvi_test::ScopedFailingReads;

namespace {

constexpr double kLaunchCap = 180;  // real seconds: TLS uploads on a loaded machine
constexpr int kEventsPerFile = 5;

std::string kitEventsFolder() {
  return ANSDurudirController::eventDirectoryForRootDirectory(
      ANSDurudirController::rootDirectory());
}

std::string customNameOf(const services::CollectedEventLine& line) {
  return os::JSON::parse(line.payload)["custom_type"].asString();
}

// How many times each custom event reached the service.
std::map<std::string, int> receivedCustomEvents(const services::EventsCollectionService& service) {
  std::map<std::string, int> out;
  for (const auto& e : service.events()) {
    if (e.type == "custom") ++out[customNameOf(e)];
  }
  return out;
}

// The lines that hold every one of `needles`.
size_t linesWith(const LogCapture& log, const std::vector<std::string>& needles) {
  size_t n = 0;
  for (const auto& line : log.lines()) {
    bool all = true;
    for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
    n += all;
  }
  return n;
}

std::shared_ptr<ANSDurudirController> launch() {
  os::Application::resetSharedApplication();
  Durudir::startWithBetaToken(std::nullopt);
  auto controller = Durudir::sharedInstance()->durudirController();
  ANSLogger::sharedLogger()->setDebugMode(true);
  return controller;
}

void endLaunch(std::shared_ptr<ANSDurudirController>& controller) {
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  Durudir::resetForTesting();
  controller.reset();
}

std::vector<std::string> logEvents(const std::string& prefix) {
  std::vector<std::string> names;
  for (int i = 0; i < kEventsPerFile; ++i) {
    names.push_back(prefix + "-" + std::to_string(i));
    Durudir::logCustomEventWithName(names.back(), os::Dictionary{{"i", i}});
  }
  return names;
}

// What waits in the events folder before the launch under a failure.
struct Waiting {
  std::string log;      // file name
  std::string package;  // file name
  std::vector<std::string> events;
};

// A run without settings (nothing is sent): events, a rotation that leaves
// a package waiting for the settings, and events left in the log.
Waiting leaveWaitingFiles() {
  Waiting waiting;
  auto controller = launch();
  waiting.events = logEvents("in-package");
  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
  controller->eventQueue()->waitUntilAllOperationsAreFinished();
  for (const auto& e : logEvents("in-log")) waiting.events.push_back(e);
  endLaunch(controller);
  for (const auto& path : filesWithExtension(kitEventsFolder(), "log"))
    waiting.log = ANSFileUtils::lastPathComponent(path);
  for (const auto& path : filesWithExtension(kitEventsFolder(), "multipartmime"))
    waiting.package = ANSFileUtils::lastPathComponent(path);
  return waiting;
}

struct FailedLook {
  const char* file;  // "log", "package", or "folder" (its listing)
  const char* calls;
  int error;
  unsigned long every;
  unsigned long after = 0;
  unsigned long times = static_cast<unsigned long>(-1);
};

std::string caseName(const ::testing::TestParamInfo<FailedLook>& info) {
  const FailedLook& f = info.param;
  std::string name = std::string(f.file) + "_" + f.calls + "_" + morvi_test::errnoName(f.error) +
                     "_every" + std::to_string(f.every);
  if (f.after != 0) name += "_after" + std::to_string(f.after);
  if (f.times != static_cast<unsigned long>(-1)) name += "_times" + std::to_string(f.times);
  return name;
}

class DurudirFailedReadsTest : public ::testing::TestWithParam<FailedLook> {};

TEST_P(DurudirFailedReadsTest,
       EveryWaitingEventArrivesOnceOverALaunchUnderTheFailureAndANormalOne) {
  MORVI_UNDER_FAILING_READS();
  const FailedLook& f = GetParam();
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  EventsService service(env.root() + "/service");
  ASSERT_TRUE(service.ok());
  const Waiting waiting = leaveWaitingFiles();
  ASSERT_FALSE(waiting.log.empty());
  ASSERT_FALSE(waiting.package.empty());
  const std::string file = f.file == std::string("log")       ? waiting.log
                           : f.file == std::string("package") ? waiting.package
                                                              : std::string("events/");
  std::vector<std::string> expected = waiting.events;

  // The launch under the failure: it logs an event of its own and sends it.
  unsigned long failed = 0;
  {
    LogCapture log;
    // Armed before the launch: its start may take up the waiting log on
    // its own queue at once.
    std::optional<ScopedFailingReads> failing;
    failing.emplace(FailingCalls{file, f.calls, f.error, f.every, f.after, f.times});
    auto controller = launch();
    {
      controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
      Durudir::logCustomEventWithName("under-the-failure", std::nullopt);
      expected.push_back("under-the-failure");
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      // This launch's own package, sent and removed within it (a launch that
      // ends before the service's answer sends its package again).
      const std::string own = kitEventsFolder() + "/" +
                              ANSDurudirController::boundaryForLogIdentifier(
                                  ANSFileUtils::baseName(controller->currentLogURL())) +
                              ".multipartmime";
      os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
      // Every transfer begun has ended (sent, or left for later), so that
      // none is cut by the launch's end and sent again.
      auto settled = [&] {
        return log.count("Transmitting packaged events for '") <=
               log.count("Finished transmission of '") + log.count("' for now, left for a later") +
                   log.count("A task currently exists for '");
      };
      EXPECT_TRUE(waitLettingRetriesRun(
          time,
          [&] {
            return receivedCustomEvents(*service.service).count("under-the-failure") &&
                   !std::filesystem::exists(own) && settled();
          },
          kLaunchCap));
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      failed = FailingReads::failed();
      failing.reset();
    }
    endLaunch(controller);
    ASSERT_GT(failed, 0u) << "nothing failed";
    // What could not be looked at or read is named with the system's reason.
    const std::string name = f.file == std::string("folder") ? kitEventsFolder() : file;
    if (f.file == std::string("package") && f.calls == std::string("read") && f.times == 1) {
      // A read of the package's body that failed once is said by the
      // transfer, which tells no system reason; the package read again is
      // then sent at its retry.
      EXPECT_GE(linesWith(log, {"Error transmitting '" + ANSFileUtils::baseName(name) + "'"}), 1u);
    } else {
      EXPECT_GE(linesWith(log, {name, std::strerror(f.error)}), 1u)
          << "no line names " << name << " and " << std::strerror(f.error);
    }
  }

  // A normal launch: everything still waiting is sent. (A package whose
  // transfer could not read it is cut short and refused by the service as
  // it goes: only this launch's requests must all be whole.)
  const size_t refusedBefore = service.service->rejections().size();
  auto controller = launch();
  controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
  const bool done = waitLettingRetriesRun(
      time,
      [&] {
        const auto received = receivedCustomEvents(*service.service);
        for (const auto& e : expected) {
          if (!received.count(e)) return false;
        }
        return filesWithExtension(kitEventsFolder(), "multipartmime").empty() &&
               filesWithExtension(kitEventsFolder(), "gz").empty();
      },
      kLaunchCap);
  endLaunch(controller);
  EXPECT_TRUE(done) << "not everything arrived";
  const auto received = receivedCustomEvents(*service.service);
  for (const auto& e : expected) EXPECT_EQ(received.count(e) ? received.at(e) : 0, 1) << e;
  const auto refused = service.service->rejections();
  for (size_t i = refusedBefore; i < refused.size(); ++i)
    ADD_FAILURE() << "refused: " << refused[i];
}

std::vector<FailedLook> failedLooks() {
  std::vector<FailedLook> out;
  for (const char* file : {"log", "package"}) {
    for (const char* calls : {"fstat", "fstatat", "read"}) {
      for (int error : {EIO, ENOMEM}) {
        // Every such call failing for the launch, and only the first.
        out.push_back({file, calls, error, 1});
        out.push_back({file, calls, error, 1, 0, 1});
      }
    }
  }
  for (int error : {EIO, ENOMEM}) {
    out.push_back({"folder", "listing", error, 1});
    out.push_back({"folder", "listing", error, 1, 0, 1});
    // One look at the log failing, the third: its size, once it was listed.
    out.push_back({"log", "fstatat", error, 1, 2, 1});
    // One look at the package failing, the second: the size its request
    // says (said wrong, the service cuts the package short and refuses it).
    out.push_back({"package", "fstat", error, 1, 1, 1});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(WaitingFiles, DurudirFailedReadsTest, ::testing::ValuesIn(failedLooks()),
                         caseName);

// ---- Listings of the kit's folders that fail for now -----------------------

// The custom events a python3 reading of the events folder finds in its
// files of our own (logs, compressed logs and packages), each name as many
// times as it is there; an entry it cannot read is named in `fault`. A
// compressed log beside its log is the output of a stage a kill stopped:
// the log is what waits, and the compressed copy is not counted.
std::map<std::string, int> customEventsInFolder(const std::string& folder, std::string* fault) {
  static const char* script = R"PY(
import gzip, json, os, re, sys
folder = sys.argv[1]
entries = sorted(os.listdir(folder))
for entry in entries:
    path = os.path.join(folder, entry)
    if entry.startswith(".") or os.path.islink(path) or not os.path.isfile(path):
        continue
    data = open(path, "rb").read()
    if entry.endswith(".log"):
        text = data
    elif entry.endswith(".gz"):
        if entry[:-3] + ".log" in entries:
            continue
        text = gzip.decompress(data)
    elif entry.endswith(".multipartmime"):
        part = re.match(rb"MIME-Version: 1\.0\r\n--([^\r]+)\r\n.*?\r\n\r\n(.*)\r\n--\1--\r\n$",
                        data, re.S)
        if not part:
            print("fault %s: not a whole package" % entry); continue
        text = gzip.decompress(part.group(2))
    else:
        continue
    for line in text.split(b"\n"):
        if line:
            payload = json.loads(line.split(b"\t", 3)[3])
            if "custom_type" in payload:
                print("event " + payload["custom_type"])
)PY";
  auto result = morvi_test::runPython(script, {folder});
  std::map<std::string, int> out;
  if (result.exitCode() != 0) *fault = result.output;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("event ", 0) == 0) ++out[line.substr(6)];
    if (line.rfind("fault ", 0) == 0) *fault += line + "\n";
  }
  return out;
}

// Custom events whose attributes are random bytes (as base64, each as long
// as an attribute may be), logged now; answers each name with its
// attributes' text.
std::map<std::string, std::vector<std::string>> logRandomEvents(const std::string& prefix,
                                                                int count,
                                                                std::mt19937_64& random) {
  std::map<std::string, std::vector<std::string>> logged;
  for (int i = 0; i < count; ++i) {
    const std::string name = prefix + "-" + std::to_string(i);
    os::Dictionary attributes;
    std::vector<std::string>& texts = logged[name];
    for (size_t a = 0; a + 1 < ANSAttributeDictionary::kMaximumEntries; ++a) {
      std::string bytes(72, '\0');
      for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
      texts.push_back(os::Base64::encode(bytes));
      attributes["bytes" + std::to_string(a)] = texts.back();
    }
    Durudir::logCustomEventWithName(name, attributes);
  }
  return logged;
}

class DurudirFailedListingsTest : public ::testing::TestWithParam<int> {};

// Every Nth listing of the kit's root and events folders failing (N 1 to
// 30, one launch each, in one process) with no memory or an I/O error, in a
// launch that finds three packages and a log that an earlier run without
// settings left (sixteen events whose attributes are random bytes), the log
// beside the compressed copy a run killed in its compression leaves, and
// what earlier launches left: whatever the listing was for (the take-away of
// leftovers, the clean-up that resumes a log or its compressed copy, never
// both, the upload of waiting packages), nothing it did not show is
// removed, resumed or sent, each event is either received or still in a
// file of the folder (read by python3), never both, never twice; a link
// among the packages stays as it is; and a normal launch after it sends
// what waits. In the end every event arrived exactly once with its
// attributes, and the service refused no package.
TEST_P(DurudirFailedListingsTest, AFailedListingIsNeverTakenForAShorterOne) {
  MORVI_UNDER_FAILING_READS();
  const int error = GetParam();
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  EventsService service(env.root() + "/service");
  ASSERT_TRUE(service.ok());
  std::mt19937_64 random(static_cast<uint64_t>(error));
  std::map<std::string, std::vector<std::string>> expected;
  // A link in the events folder, named as a package: never the kit's.
  std::filesystem::create_directories(kitEventsFolder());
  const std::string link =
      kitEventsFolder() + "/AAAAAAAA-0000-4000-8000-000000000000.multipartmime";
  std::filesystem::create_symlink(env.root() + "/elsewhere", link);
  unsigned long failedListings = 0;
  for (unsigned long every = 1; every <= 30; ++every) {
    SCOPED_TRACE("every " + std::to_string(every) + "th listing failing");
    const std::string round = morvi_test::errnoName(error) + "-" + std::to_string(every);
    {
      // A run without settings: three rotations leave three packages, and
      // the last events stay in the log.
      auto controller = launch();
      for (int package = 0; package < 4; ++package) {
        expected.merge(logRandomEvents(round + "-" + std::to_string(package), 4, random));
        controller->eventQueue()->waitUntilAllOperationsAreFinished();
        if (package == 3) break;
        os::Application::sharedApplication()->setApplicationState(
            package % 2 == 0 ? os::ApplicationState::Active : os::ApplicationState::Inactive);
        controller->eventQueue()->waitUntilAllOperationsAreFinished();
      }
      endLaunch(controller);
    }
    // The log as a run killed in its compression leaves it: compressed,
    // and still there beside its compressed copy.
    for (const auto& path : filesWithExtension(kitEventsFolder(), "log")) {
      auto gzipped = morvi_test::runPython(
          "import gzip, sys\n"
          "open(sys.argv[2], 'wb').write(gzip.compress(open(sys.argv[1], 'rb').read()))\n",
          {path, ANSFileUtils::replacingPathExtension(path, "gz")});
      ASSERT_EQ(gzipped.exitCode(), 0) << gzipped.output;
    }
    LogCapture log;
    {
      // The launch under the failure sends an event of its own, its own
      // package removed within it.
      std::optional<ScopedFailingReads> failing;
      failing.emplace(FailingCalls{"analytics/v2/", "listing", error, every});
      auto controller = launch();
      controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
      const std::string own = "own-" + round;
      Durudir::logCustomEventWithName(own, std::nullopt);
      expected[own] = {};
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      const std::string ownPackage = kitEventsFolder() + "/" +
                                     ANSDurudirController::boundaryForLogIdentifier(
                                         ANSFileUtils::baseName(controller->currentLogURL())) +
                                     ".multipartmime";
      os::Application::sharedApplication()->setApplicationState(
          os::Application::sharedApplication()->applicationState() == os::ApplicationState::Active
              ? os::ApplicationState::Inactive
              : os::ApplicationState::Active);
      // Every transfer begun has ended (sent, or left for later).
      auto settled = [&] {
        return log.count("Transmitting packaged events for '") <=
               log.count("Finished transmission of '") + log.count("' for now, left for a later") +
                   log.count("A task currently exists for '");
      };
      EXPECT_TRUE(waitLettingRetriesRun(
          time,
          [&] {
            return receivedCustomEvents(*service.service).count(own) &&
                   !std::filesystem::exists(ownPackage) && settled();
          },
          kLaunchCap));
      // What the queue held still may begin a transfer: it ends before the
      // launch does.
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      EXPECT_TRUE(waitLettingRetriesRun(time, settled, kLaunchCap));
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      failedListings += FailingReads::failed();
      failing.reset();
      endLaunch(controller);
    }
    // Each event received, or still in a file of the folder: not both, not
    // twice.
    std::string fault;
    const auto waiting = customEventsInFolder(kitEventsFolder(), &fault);
    EXPECT_EQ(fault, "");
    const auto received = receivedCustomEvents(*service.service);
    for (const auto& [name, attributes] : expected) {
      const int there = waiting.count(name) ? waiting.at(name) : 0;
      const int arrived = received.count(name) ? received.at(name) : 0;
      ASSERT_EQ(there + arrived, 1)
          << name << ": " << arrived << " received, " << there << " in the folder";
    }
    // Every line of the error names the folder it could not list.
    for (const auto& line : log.lines())
      if (line.find(std::strerror(error)) != std::string::npos)
        EXPECT_NE(line.find(ANSDurudirController::rootDirectory()), std::string::npos) << line;
    EXPECT_EQ(linesWith(log, {"Dropping an event"}), 0u);

    // A normal launch sends what waits.
    auto controller = launch();
    controller->initializeSettingsIfNeededWithDezudoSettings(service.settings());
    const bool done = waitLettingRetriesRun(
        time,
        [&] {
          const auto now = receivedCustomEvents(*service.service);
          for (const auto& [name, attributes] : expected)
            if (!now.count(name)) return false;
          return filesWithExtension(kitEventsFolder(), "multipartmime").empty() &&
                 filesWithExtension(kitEventsFolder(), "gz").empty();
        },
        kLaunchCap);
    endLaunch(controller);
    ASSERT_TRUE(done) << "not everything arrived";
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link was removed";
  }
  EXPECT_GT(failedListings, 0u) << "no listing failed";
  // Each event once, with its attributes as logged; no package refused.
  std::map<std::string, int> arrivals;
  for (const auto& e : service.service->events()) {
    if (e.type != "custom") continue;
    const std::string name = customNameOf(e);
    ++arrivals[name];
    auto it = expected.find(name);
    if (it == expected.end()) continue;
    for (const auto& text : it->second)
      EXPECT_NE(e.payload.find(text), std::string::npos) << name << " lacks " << text;
  }
  EXPECT_EQ(arrivals.size(), expected.size());
  for (const auto& [name, attributes] : expected)
    EXPECT_EQ(arrivals.count(name) ? arrivals.at(name) : 0, 1) << name;
  EXPECT_TRUE(service.service->rejections().empty())
      << ::testing::PrintToString(service.service->rejections());
}

INSTANTIATE_TEST_SUITE_P(Listings, DurudirFailedListingsTest, ::testing::Values(ENOMEM, EIO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return morvi_test::errnoName(info.param);
                         });

// The crash metadata the last run stored, unreadable for one launch: kept
// as it is (this run's is not written over it), and read at the next.
TEST(DurudirFailedReadsMetadataTest, CrashMetadataThatCannotBeReadIsKeptForTheNextLaunch) {
  MORVI_UNDER_FAILING_READS();
  for (const char* calls : {"read", "fstatat", "open"}) {
    for (int error : {EIO, ENOMEM}) {
      SCOPED_TRACE(std::string(calls) + " " + morvi_test::errnoName(error));
      os::dispatch::VirtualTime time;
      DurudirEnvironment env;
      const std::string path = ANSDurudirController::crashMetadataPathForRootDirectory(
          ANSDurudirController::rootDirectory());
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      const std::string stored = R"({"build_version":"41","run":"the last one"})";
      std::ofstream(path) << stored;
      {
        LogCapture log;
        std::shared_ptr<ANSDurudirController> controller;
        unsigned long failed = 0;
        {
          ScopedFailingReads failing(FailingCalls{"crash_metadata", calls, error});
          controller = launch();
          controller->eventQueue()->waitUntilAllOperationsAreFinished();
          failed = FailingReads::failed();
        }
        ASSERT_GT(failed, 0u);
        EXPECT_EQ(slurp(path), stored) << "written over";
        EXPECT_EQ(linesWith(log, {"Keeping for a later start", path, std::strerror(error)}), 1u)
            << "one line names it and the error";
        endLaunch(controller);
      }
      auto controller = launch();
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      const auto& previous = controller->previousExecutionMetadata()->rawMetadataDictionary();
      ASSERT_TRUE(previous.has_value());
      EXPECT_EQ(os::Value(*previous)["run"].asString(), "the last one");
      endLaunch(controller);
      EXPECT_NE(slurp(path), stored) << "this run's metadata is written once it was read";
    }
  }
}

// A listing that fails is not an empty folder: the clean-up reports
// nothing to resume and removes nothing, and the newest packages are not
// told apart by a look at their age that failed.
TEST(DurudirFailedReadsCleanupTest, AFailedListingOrAgeLookRemovesNothingAndReportsNoFolderEmpty) {
  MORVI_UNDER_FAILING_READS();
  morvi_test::ScopedTempDir tmp("durudir-failed-cleanup");
  const std::string dir = tmp.path().string();
  for (const char* name :
       {"a.multipartmime", "b.multipartmime", "c.multipartmime", "d.log", "e.partial"}) {
    std::ofstream(dir + "/" + name) << "x";
  }
  const std::set<std::string> all = {dir + "/a.multipartmime", dir + "/b.multipartmime",
                                     dir + "/c.multipartmime", dir + "/d.log", dir + "/e.partial"};
  auto onDisk = [&] { return ANSFileUtils::allFilesInDirectory(dir).value(); };
  for (int error : {EIO, ENOMEM}) {
    SCOPED_TRACE(morvi_test::errnoName(error));
    LogCapture log;
    {
      ScopedFailingReads failing(FailingCalls{dir + "/", "listing", error});
      EXPECT_EQ(ANSFileUtils::filesWithExtension("multipartmime", dir), std::nullopt);
      EXPECT_EQ(ANSFileUtils::allFilesInDirectory(dir), std::nullopt);
      bool reported = false;
      ANSCleanupFilesOperation cleanup(dir, 1);
      cleanup.setSuccessBlock([&](const auto&, const auto&, const auto&) { reported = true; });
      cleanup.start();
      EXPECT_FALSE(reported) << "a failed listing reported as a folder with nothing to resume";
      EXPECT_GT(FailingReads::failed(), 0u);
    }
    EXPECT_EQ(onDisk(), all);
    EXPECT_GE(linesWith(log, {"Unable to read contents of " + dir, std::strerror(error)}), 1u);
    // More packages than kept, one whose age cannot be looked at: none goes.
    {
      ScopedFailingReads failing(FailingCalls{"b.multipartmime", "fstatat", error});
      const std::vector<std::string> packages = {dir + "/a.multipartmime", dir + "/b.multipartmime",
                                                 dir + "/c.multipartmime"};
      EXPECT_EQ(ANSCleanupFilesOperation::URLsByRemovingOldFiles(packages, 1), packages);
      EXPECT_GT(FailingReads::failed(), 0u);
    }
    EXPECT_EQ(onDisk(), all);
    EXPECT_EQ(
        linesWith(log, {"cannot tell the age", dir + "/b.multipartmime", std::strerror(error)}),
        1u);
  }
  // Looked at, the oldest go as before.
  const std::vector<std::string> packages = {dir + "/a.multipartmime", dir + "/b.multipartmime",
                                             dir + "/c.multipartmime"};
  EXPECT_EQ(ANSCleanupFilesOperation::URLsByRemovingOldFiles(packages, 1).size(), 1u);
  EXPECT_EQ(filesWithExtension(dir, "multipartmime").size(), 1u);
}

// A package the service confirmed goes, though its removal fails for now
// a few times (no descriptor left, no memory, an I/O error) before the file
// leaves its name: left in place, it would be sent again at the next start.
// A removal that keeps failing leaves it, said with the reason; one that
// failed after the file left its name is said too, never taken for done.
TEST(DurudirFailedReadsRemovalTest, ARemovalThatFailsForNowIsMadeAgain) {
  MORVI_UNDER_FAILING_READS();
  morvi_test::ScopedTempDir tmp("durudir-failed-removal");
  const std::string package = tmp.path().string() + "/sent.multipartmime";
  struct Row {
    const char* path;
    const char* calls;
    int error;
  };
  const Row rows[] = {{"*sent.multipartmime", "rename", ENOMEM},
                      {"*sent.multipartmime", "rename", EIO},
                      {"*durudir-failed-removal", "open", EMFILE},
                      {"*durudir-failed-removal", "fstat,fstatat", EMFILE}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.path) + " " + row.calls + " " + morvi_test::errnoName(row.error));
    std::ofstream(package) << "x";
    LogCapture log;
    {
      ScopedFailingReads failing(FailingCalls{row.path, row.calls, row.error, 1, 0, 2});
      EXPECT_TRUE(ANSFileUtils::removeOwnFile(package));
      EXPECT_EQ(FailingReads::failed(), 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(package));
    EXPECT_EQ(linesWith(log, {"Could not remove"}), 0u);
  }
  // Failing to the end: it stays at its name, said once with the reason.
  std::ofstream(package) << "x";
  {
    LogCapture log;
    {
      ScopedFailingReads failing(FailingCalls{"*sent.multipartmime", "rename", ENOMEM});
      EXPECT_FALSE(ANSFileUtils::removeOwnFile(package));
    }
    EXPECT_TRUE(std::filesystem::exists(package));
    EXPECT_EQ(linesWith(log, {"Could not remove " + package, std::strerror(ENOMEM)}), 1u);
  }
  // An unlink that fails once the file left its name: said, not done.
  {
    LogCapture log;
    {
      ScopedFailingReads failing(FailingCalls{"*sent.multipartmime", "unlink", EIO, 1, 0, 1});
      EXPECT_FALSE(ANSFileUtils::removeOwnFile(package));
    }
    EXPECT_FALSE(std::filesystem::exists(package));
    EXPECT_EQ(linesWith(log, {"Could not remove " + package, std::strerror(EIO)}), 1u);
  }
}

}  // namespace

namespace {

// An event whose log cannot be opened or made for now is not written; it is
// never dropped without a line naming the log and the reason.
TEST(DurudirFailedReadsWriteTest, AnEventThatCannotBeWrittenIsNamedWithTheReason) {
  MORVI_UNDER_FAILING_READS();
  for (int error : {EIO, ENOMEM, EMFILE}) {
    SCOPED_TRACE(morvi_test::errnoName(error));
    os::dispatch::VirtualTime time;
    DurudirEnvironment env;
    auto controller = launch();
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    // The launch's log rotates: the next event makes a new one.
    os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Active);
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    const std::string next = controller->currentLogURL();
    LogCapture log;
    {
      ScopedFailingReads failing(
          FailingCalls{ANSFileUtils::lastPathComponent(next), "open", error});
      Durudir::logCustomEventWithName("unwritten", std::nullopt);
      controller->eventQueue()->waitUntilAllOperationsAreFinished();
      EXPECT_GT(FailingReads::failed(), 0u);
    }
    EXPECT_GE(linesWith(log, {"Dropping an event", next, std::strerror(error)}), 1u);
    endLaunch(controller);
  }
}

}  // namespace
