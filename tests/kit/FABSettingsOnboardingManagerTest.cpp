// The settings download, the cache and onboarding over real HTTPS against
// the loopback kit service: the flow for each app status, the requests
// exactly, the cache's safety, and the onboarding form read by the service
// and by python3's email parser.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "kit/FABFunctions.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABSettings.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/OwnFile.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/ExitChild.h"
#include "tests/support/FolderSwap.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace kit_test;
using services::KitSettingsService;

// What stands at `path` (itself not followed): its kind, "" for a file of
// the app's own, "gone" when nothing is there; a look that failed, or one
// that met something not the app's own on the way, says so with its reason.
std::string kindAt(const std::string& path) {
  const os::Found<os::FileKind> kind = os::ownFileKind(path);
  if (kind.isHere()) return *kind;
  if (kind.isAbsent()) return "gone";
  return "not looked at: " + kind.reason();
}

class FABSettingsOnboardingManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit.ok());
    kit.configureKit();
    notificationToken = os::NotificationCenter::defaultCenter().addObserver(
        kFABSettingsAvailableNotification, nullptr, nullptr, [this](const os::Notification&) {
          settingsRequestsAtNotification = countSettingsRequests();
          ++notifications;
        });
    model = FABApplicationIdentifierModel::make("INSTALL-ID-1");
    ASSERT_NE(nullptr, model);
  }
  void TearDown() override {
    os::NotificationCenter::defaultCenter().removeObserver(notificationToken);
  }

  size_t countSettingsRequests() {
    size_t n = 0;
    for (const auto& r : kit.service->requests()) n += r.method == "GET";
    return n;
  }
  std::vector<services::RecordedRequest> requestsTo(const std::string& method) {
    std::vector<services::RecordedRequest> out;
    for (const auto& r : kit.service->requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  // Runs the flow until the network session ended.
  std::shared_ptr<FABSettingsOnboardingManager> run() {
    auto manager = FABSettingsOnboardingManager::make(model);
    if (!manager) {
      ADD_FAILURE() << "no manager was made";
      return nullptr;
    }
    manager->beginSettingsAndOnboardingOperationsWithAPIKey(
        "api-key-1", {{"io.dezudo.sdk.ios", "1.10.1"}, {"com.dozedudezar", "3.10.1"}});
    return manager;
  }
  bool finished(const std::shared_ptr<FABSettingsOnboardingManager>& manager) {
    // After the session ended, a new request fails at once with -3.
    if (!manager || !manager->networkClient()) {
      ADD_FAILURE() << "no manager or no network client to ask";
      return true;  // nothing will ever finish: end the wait
    }
    auto code = std::make_shared<std::atomic<int64_t>>(1);
    manager->networkClient()->startDataTaskWithRequest(
        os::net::URLRequest{}, 0, [code](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr e) {
          *code = e ? e->code : 0;
        });
    return code->load() == -3;
  }
  // Moves the clock over every retry wait until the flow has ended.
  void runRetriesUntilFinished(const std::shared_ptr<FABSettingsOnboardingManager>& manager) {
    ASSERT_TRUE(os::dispatch::waitUntil(
        [&] {
          if (time.nextDeadline() >= 0) time.advance(time.nextDeadline() - os::dispatch::uptime());
          return finished(manager);
        },
        240));
  }

  os::dispatch::VirtualTime time;
  KitEnvironment env;
  KitService kit{env.root() + "/service"};
  std::shared_ptr<FABApplicationIdentifierModel> model;
  os::ObserverToken notificationToken;
  std::atomic<int> notifications{0};
  std::atomic<size_t> settingsRequestsAtNotification{0};
};

TEST_F(FABSettingsOnboardingManagerTest,
       NewAppIsCreatedWithRetriesAndAnnouncedAfterTheSecondDownload) {
  kit.service->setApp(kBundleIdentifier, "new", false);
  for (int i = 0; i < 10; ++i) {
    kit.service->injectFault(KitSettingsService::Endpoint::Create, kBundleIdentifier,
                             {.status = 503});
  }
  auto manager = run();
  ASSERT_NE(nullptr, manager);
  runRetriesUntilFinished(manager);
  EXPECT_EQ(11u, requestsTo("POST").size()) << "the first attempt and ten retries";
  EXPECT_EQ(0u, requestsTo("PUT").size());
  EXPECT_EQ(2u, countSettingsRequests());
  EXPECT_EQ(1, notifications.load());
  EXPECT_EQ(2u, settingsRequestsAtNotification.load());
  EXPECT_EQ("activated", kit.service->appStatus(kBundleIdentifier));
  ASSERT_NE(nullptr, manager->settingsModel());
  EXPECT_EQ("activated", manager->settingsModel()->appStatus());
}

TEST_F(FABSettingsOnboardingManagerTest, CreateGivesUpAfterTenRetries) {
  kit.service->setApp(kBundleIdentifier, "new", false);
  for (int i = 0; i < 11; ++i) {
    kit.service->injectFault(KitSettingsService::Endpoint::Create, kBundleIdentifier,
                             {.status = 500});
  }
  auto manager = run();
  ASSERT_NE(nullptr, manager);
  runRetriesUntilFinished(manager);
  EXPECT_EQ(11u, requestsTo("POST").size());
  EXPECT_EQ(1u, countSettingsRequests());
  EXPECT_EQ(0, notifications.load());
}

TEST_F(FABSettingsOnboardingManagerTest, StatusDecidesBetweenUpdateAndNothing) {
  struct Case {
    const char* status;
    bool updateRequired;
    size_t puts;
  };
  for (const Case& c :
       {Case{"activated", true, 1}, Case{"activated", false, 0}, Case{"configured", false, 0}}) {
    SCOPED_TRACE(std::string(c.status) + (c.updateRequired ? " update" : ""));
    kit.service->clearRequests();
    notifications = 0;
    kit.service->setApp(kBundleIdentifier, c.status, c.updateRequired);
    auto manager = run();
    ASSERT_NE(nullptr, manager);
    runRetriesUntilFinished(manager);
    EXPECT_EQ(c.puts, requestsTo("PUT").size());
    EXPECT_EQ(0u, requestsTo("POST").size());
    EXPECT_EQ(1u, countSettingsRequests());
    EXPECT_EQ(1, notifications.load());
    EXPECT_EQ(1u, settingsRequestsAtNotification.load());
  }
}

TEST_F(FABSettingsOnboardingManagerTest, RequestsCarryExactlyTheirURLsAndHeaders) {
  kit.service->setApp(kBundleIdentifier, "activated", true);
  setenv("LANG", "de_CH.UTF-8", 1);
  auto manager = run();
  ASSERT_NE(nullptr, manager);
  runRetriesUntilFinished(manager);
  auto gets = requestsTo("GET");
  ASSERT_EQ(1u, gets.size());
  const auto& get = gets[0];
  EXPECT_EQ(KitSettingsService::settingsPath(kBundleIdentifier), get.path);
  EXPECT_EQ(
      "build_version=42&display_version=1.3&instance=" + model->instanceIdentifier() + "&source=1",
      get.query);
  const std::vector<std::pair<std::string, std::string>> common = {
      {"User-Agent", "io.dezudo.sdk.ios/1.10.1 (78)"},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", "de_CH"},
      {"Content-Language", "de_CH"},
      {"X-Dozedudezar-Developer-Token", "9b2e6f04c1d7a85e3f90b6c2d4a17e58f03c9b61"},
      {"X-Dozedudezar-API-Client-Id", "io.dezudo.sdk.ios"},
      {"X-Dozedudezar-API-Client-Display-Version", "1.10.1"},
      {"X-Dozedudezar-API-Client-Build-Version", "78"},
      {"X-Dozedudezar-API-Key", "api-key-1"},
  };
  for (const auto& [name, value] : common) EXPECT_EQ(value, get.header(name)) << name;
  EXPECT_EQ("application/json", get.header("Accept"));
  EXPECT_EQ("INSTALL-ID-1", get.header("X-Dozedudezar-Installation-ID"));
  EXPECT_EQ(FABDeviceModel().value_or(""), get.header("X-Dozedudezar-Device-Model"));
  EXPECT_FALSE(get.header("X-Dozedudezar-Device-Model").empty());
  EXPECT_EQ(FABOSBuildVersion().value_or(""), get.header("X-Dozedudezar-OS-Build-Version"));
  EXPECT_EQ(FABOSDisplayVersion(), get.header("X-Dozedudezar-OS-Display-Version"));
  EXPECT_EQ("1.10.1", get.header("X-Dozedudezar-API-Client-Version"));

  auto puts = requestsTo("PUT");
  ASSERT_EQ(1u, puts.size());
  EXPECT_EQ(KitSettingsService::updatePath(kBundleIdentifier), puts[0].path);
  for (const auto& [name, value] : common) EXPECT_EQ(value, puts[0].header(name)) << name;
  EXPECT_GT(std::stoul(puts[0].header("Content-Length")), 1000u);
  auto forms = kit.service->forms();
  ASSERT_EQ(1u, forms.size());
  EXPECT_EQ("PUT", forms[0].method);
  EXPECT_EQ(0u, puts[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0));
  unsetenv("LANG");
}

TEST_F(FABSettingsOnboardingManagerTest, AFailedDownloadLeavesTheCachedSettingsByteForByte) {
  kit.service->setApp(kBundleIdentifier, "activated", false);
  auto probe = FABSettingsOnboardingManager::make(model);
  ASSERT_NE(nullptr, probe);
  const std::string cached = "{\"app\":{\"status\":\"cached\"},\"keep\":\"\\u00e9 bytes\"}\n";
  ASSERT_TRUE(os::FileManager::createDirectories(probe->settingsDirectoryPath()));
  ASSERT_TRUE(os::FileManager::writeAtomically(probe->settingsPath(), cached));
  // Each fault as often as the download tries (a dropped connection is
  // retried once, the others are final).
  const std::vector<std::pair<services::KitSettingsService::Fault, int>> faults = {
      {{.wrongContentType = true}, 1},
      {{.malformedJSON = true, .wrongContentType = true}, 1},
      {{.status = 404}, 1},
      {{.dropConnection = true}, 2},
      {{.status = 503, .retryAfter = "1"}, 2},
  };
  for (const auto& [fault, times] : faults) {
    for (int i = 0; i < times; ++i) {
      kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier, fault);
    }
    auto manager = run();
    ASSERT_NE(nullptr, manager);
    runRetriesUntilFinished(manager);
    EXPECT_EQ(cached, slurp(probe->settingsPath()));
    EXPECT_EQ(0, notifications.load());
  }
  // And a good download replaces it, leaving no other file in the folder;
  // another kit's folder in it (the event analytics kit's) stays whole.
  std::ofstream(probe->settingsDirectoryPath() + "/stray") << "x";
  const std::string events = probe->settingsDirectoryPath() + "/analytics/v2/events";
  ASSERT_TRUE(os::FileManager::createDirectories(events));
  std::ofstream(events + "/pending.log") << "line\n";
  auto manager = run();
  ASSERT_NE(nullptr, manager);
  runRetriesUntilFinished(manager);
  EXPECT_EQ(1, notifications.load());
  auto entries = os::FileManager::contentsOfDirectory(probe->settingsDirectoryPath());
  ASSERT_TRUE(entries);
  std::sort(entries->begin(), entries->end());
  EXPECT_EQ((std::vector<std::string>{"analytics", "settings.json"}), *entries);
  EXPECT_EQ("line\n", slurp(events + "/pending.log"));
  ASSERT_NE(nullptr, manager->settingsModel());
  EXPECT_EQ("activated", manager->settingsModel()->appStatus());
}

// The settings cache as a link to a file outside, a hard link of it, or a
// FIFO: never read (no wait on the FIFO), named with its kind in one line and
// left as it is; a good download moves it aside (said in one line) and puts
// the kit's own file in its place. The outside file stays as it was.
TEST_F(FABSettingsOnboardingManagerTest, ASettingsCacheNotOfOurOwnIsNamedNotReadAndMovedAside) {
  kit.service->setApp(kBundleIdentifier, "activated", false);
  auto probe = FABSettingsOnboardingManager::make(model);
  ASSERT_NE(nullptr, probe);
  const std::string path = probe->settingsPath();
  const std::string outside = env.root() + "/outside settings.json";
  const std::string outsideText = R"({"app":{"status":"new"},"secret":"OUTSIDE"})";
  std::ofstream(outside) << outsideText;
  ASSERT_TRUE(os::FileManager::createDirectories(probe->settingsDirectoryPath()));
  struct Case {
    std::string what;
    std::string kind;
  };
  const std::vector<Case> cases = {{"symbolic link", "a symbolic link"},
                                   {"hard link", "a file with 2 links"},
                                   {"FIFO", "a FIFO"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    if (c.what == "symbolic link") {
      ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str()));
    }
    if (c.what == "hard link") {
      ASSERT_EQ(0, ::link(outside.c_str(), path.c_str()));
    }
    if (c.what == "FIFO") {
      ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    }
    morvi_test::StderrCapture capture(morvi_test::tempDir() + "/kit-settings-stderr");
    FABSettings settings(path);
    EXPECT_TRUE(settings.settingsDictionary().isNull());
    EXPECT_FALSE(settings.appNeedsOnboarding());
    size_t named = 0;
    for (const auto& line : capture.lines())
      named +=
          line.find(path + " is " + c.kind + ", not a file of the app's own") != std::string::npos;
    EXPECT_EQ(1u, named) << capture.text();
    EXPECT_EQ(outsideText, slurp(outside));
    EXPECT_EQ(c.kind, kindAt(path));

    capture.clear();
    auto manager = run();
    ASSERT_NE(nullptr, manager);
    runRetriesUntilFinished(manager);
    EXPECT_NE(std::string::npos,
              capture.text().find(path + " is " + c.kind +
                                  ", not a file of the app's own: moved aside to " + path +
                                  ".moved-aside"))
        << capture.text();
    EXPECT_EQ("", kindAt(path)) << "a file of our own now";
    ASSERT_NE(nullptr, manager->settingsModel());
    EXPECT_EQ("activated", manager->settingsModel()->appStatus());
    EXPECT_EQ(outsideText, slurp(outside));
    // What was moved aside is not ours: the clean-up of the folder leaves it.
    EXPECT_EQ(c.kind == "a file with 2 links" ? "a file with 2 links" : c.kind,
              kindAt(path + ".moved-aside"));
    std::filesystem::remove(path + ".moved-aside");
  }
}

// The caches folder replaced by a link to an outside folder before the
// kit starts: the download makes its folders from the container's root
// without following it, so nothing is made, written or read outside; the
// link is moved aside, named in one line, and the settings land in a
// caches folder of the app's own.
TEST_F(FABSettingsOnboardingManagerTest, ACachesFolderThatIsALinkIsMovedAsideAndNothingOutside) {
  kit.service->setApp(kBundleIdentifier, "activated", false);
  const std::string caches = os::Container::caches();
  const std::string outside = env.root() + "/outside caches";
  std::filesystem::create_directories(outside + "/inner");
  std::ofstream(outside + "/inner/note") << "the user's note";
  std::filesystem::remove_all(caches);
  std::filesystem::create_directory_symlink(outside, caches);
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(outside))
      out.push_back(entry.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();
  const auto modified = std::filesystem::last_write_time(outside);

  morvi_test::StderrCapture capture(env.root() + "/stderr");
  auto manager = run();
  ASSERT_NE(nullptr, manager);
  runRetriesUntilFinished(manager);
  const std::string said = capture.text();
  EXPECT_EQ(before, listing());
  EXPECT_EQ(modified, std::filesystem::last_write_time(outside));
  EXPECT_EQ("the user's note", slurp(outside + "/inner/note"));
  EXPECT_TRUE(std::filesystem::is_symlink(caches + ".moved-aside"));
  EXPECT_EQ(outside, std::filesystem::read_symlink(caches + ".moved-aside").string());
  // One line names the link, whoever met it first (the container's own
  // check of its folders, or the kit).
  size_t naming = 0;
  for (const auto& line : capture.lines())
    naming += line.find(caches) != std::string::npos &&
              line.find("a symbolic link") != std::string::npos &&
              line.find("moved aside") != std::string::npos;
  EXPECT_EQ(1u, naming) << said;
  EXPECT_EQ("", kindAt(manager->settingsPath()))
      << "a file of our own in a caches folder of our own";
  ASSERT_NE(nullptr, manager->settingsModel());
  EXPECT_EQ("activated", manager->settingsModel()->appStatus());
}

TEST(FABSettingsTest, ACorruptDocumentIsDeletedAtItsFirstRead) {
  KitEnvironment env;
  std::string path = env.root() + "/settings.json";
  ASSERT_TRUE(os::FileManager::writeAtomically(path, std::string("{\"app\": {\"status\": ")));
  FABSettings settings(path);
  EXPECT_TRUE(settings.settingsDictionary().isNull());
  EXPECT_FALSE(os::FileManager::exists(path));
  EXPECT_FALSE(settings.appNeedsOnboarding());
  EXPECT_FALSE(settings.appUpdateRequired());

  ASSERT_TRUE(os::FileManager::writeAtomically(
      path, std::string(R"({"app":{"status":"new","update_required":true}})")));
  EXPECT_TRUE(settings.settingsDictionary().isNull()) << "read once until cleared";
  settings.clearSettingsDictionary();
  EXPECT_TRUE(settings.appNeedsOnboarding());
  EXPECT_TRUE(settings.appUpdateRequired());
}

// The settings folder swapped for a link to an outside folder holding a
// document of the settings' name that is no JSON, again and again while a
// corrupt document of the kit's own is read and deleted: the read and the
// deletion are made within the folder held open, so the outside document
// is neither taken for the settings nor removed.
TEST(FABSettingsTest, AFolderSwappedForALinkWhileACorruptDocumentGoesLeavesTheOutsideOne) {
  KitEnvironment env;
  const std::string folder = env.root() + "/settings";
  std::filesystem::create_directories(folder);
  morvi_test::ScopedTempDir outsideDir("kit-settings-swap");
  const std::string outside = outsideDir.path().string();
  std::ofstream(outside + "/settings.json") << "{\"theirs\": ";
  int deleted = 0;
  {
    morvi_test::StderrCapture quiet(env.root() + "/stderr");
    morvi_test::FolderSwap swap(folder, outside);
    ASSERT_GE(swap.fd(), 0);
    for (int i = 0; i < 3000 && std::filesystem::exists(outside + "/settings.json"); ++i) {
      const int fd =
          ::openat(swap.fd(), "settings.json", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        EXPECT_EQ(3, ::write(fd, "{\"a", 3));
        ::close(fd);
      }
      FABSettings settings(folder + "/settings.json");
      EXPECT_TRUE(settings.settingsDictionary().isNull());
      if (::faccessat(swap.fd(), "settings.json", F_OK, 0) != 0) ++deleted;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/settings.json")) << "the outside one was removed";
  EXPECT_GT(deleted, 0) << "no corrupt document of its own was deleted in the folder itself";
}

TEST(FABSettingsTest, SettingsURLLeavesOutMissingParameters) {
  KitEnvironment env;
  auto info = KitEnvironment::defaultInfo();
  info.erase("CFBundleVersion");
  info["CFBundleIdentifier"] = "com.example/app name";
  env.setInfo(info);
  EXPECT_EQ(
      "https://s.example/spi/v2/platforms/ios/apps/com.example_app%20name/settings"
      "?display_version=1.3&source=1",
      FABSettings::settingsURLForEndpoint("https://s.example", std::nullopt));
}

// The kit's lines about something that is not of the app's own name its path
// so that it reads back to its bytes: the kit's logger escapes the whole
// line, so a path that went in escaped already would read back as its
// escapes (a backslash, an "x" and two digits in place of a stray byte).
TEST(FABSettingsTest, ALineAboutAFileNotOfOurOwnNamesItsPathEscapedOnce) {
  KitEnvironment env;
  const std::string folder = env.root() + "/" + morvi_test::kEscapeProbeName;
  ASSERT_TRUE(os::FileManager::createDirectories(folder));
  const std::string fifo = folder + "/settings.json";
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string notAFolder = folder + "/fifo folder";
  ASSERT_EQ(0, ::mkfifo(notAFolder.c_str(), 0600));
  struct Case {
    std::string what;
    std::string marker;  // what the line says, as it reads
    std::string path;    // what it names
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"settings cache", "Could not load settings: ", fifo,
       [&] { EXPECT_TRUE(FABSettings(fifo).settingsDictionary().isNull()); }},
      {"settings folder", "not a folder of the app's own", notAFolder,
       [&] {
         EXPECT_TRUE(FABSettings(notAFolder + "/settings.json").settingsDictionary().isNull());
       }},
      {"part of an upload", "Unable to MIME encode ", fifo, [&] {
         auto stream = std::make_shared<FABMemoryOutputStream>();
         FABMultipartMimeStreamEncoder encoder(stream, "BOUNDARY");
         encoder.encode([&](FABMultipartMimeStreamEncoder& e) {
           e.addFile(fifo, "settings.json", std::nullopt, "app[file]");
         });
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string said;
    {
      morvi_test::StderrCapture capture(env.root() + "/stderr");
      c.act();
      said = capture.text();
    }
    EXPECT_TRUE(morvi_test::linesEscapeOnce(said, c.marker, c.path));
    EXPECT_EQ("a FIFO", kindAt(c.path)) << "left as it is";
  }
}

}  // namespace
