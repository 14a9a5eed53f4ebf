/*
 * Checks the diagnostics reporter from the notification it receives down to the bytes that reach a
 * local log server. A report goes through the test's own logger, is uploaded, is cut out of the
 * upload body by recordsOf, decoded by protoc, and read field by field with topLevel and one.
 * Other tests cover the install identifier file, including unreadable, foreign and oversized ones,
 * and the daily heartbeat. Time is virtual in the main fixture, so queued work moves when a test
 * runs the clock. The last test uses the process-wide logger instead and can run once per process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "CoreTestSupport.h"
#include "os/foundation/Application.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/rarivu/GULReachabilityChecker.h"
#include "os/runtime/Runtime.h"
#include "platform/core/FIRDiagnostics.h"
#include "platform/core/FIROptions.h"
#include "platform/nano/NanoRuntime.h"
#include "services/zovozuro/ZovozuroLogServer.h"
#include "tests/support/BoundedCall.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/TempDir.h"

namespace {

using os::dispatch::waitUntil;

// The record read by protoc with the record's schema, whose fields are named
// "f<number>".
std::string decoded(const os::Data& record) {
  // Decoding with an outside tool keeps the check independent of the encoder under test, whose own
  // reader could repeat the same mistake.
  return morvi_test::protocDecode(record, coretest::fixture("core_configuration.proto"),
                                  "ICoreConfiguration");
}

// Top-level "fN: value" lines of protoc's output; blocks ("fN {") appear as "{".
std::multimap<int, std::string> topLevel(const std::string& raw) {
  // Walks the lines while tracking how deep the blocks are nested. "f20: 15" at depth 0 is stored
  // as 20 -> "15" and "f15 {" as 15 -> "{", while lines inside the block are passed over.
  std::multimap<int, std::string> fields;
  std::istringstream in(raw);
  std::string line;
  int depth = 0;
  while (std::getline(in, line)) {
    // A closing brace is told from a value containing '}' by the absence of a colon, since value
    // lines are written "fN: ".
    if (line.find('}') != std::string::npos && line.find(':') == std::string::npos) {
      --depth;
      continue;
    }
    if (depth == 0) {
      auto colon = line.find(": ");
      if (colon != std::string::npos) {
        fields.emplace(std::stoi(line.substr(1, colon - 1)), line.substr(colon + 2));
      } else if (line.size() > 2 && line.substr(line.size() - 2) == " {") {
        // stoi stops at the space, so "15 {" gives 15.
        fields.emplace(std::stoi(line.substr(1)), "{");
      }
    }
    // Raised after the line has been recorded, so a block's header counts as part of the level
    // that contains it.
    if (line.size() > 2 && line.substr(line.size() - 2) == " {") ++depth;
  }
  return fields;
}

std::string bytesOf(const std::string& path) {
  // A file that cannot be opened gives an empty string here, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string one(const std::multimap<int, std::string>& fields, int number) {
  auto range = fields.equal_range(number);
  // A field that was never written is kept apart from one written with an empty value, which
  // protoc prints as a pair of quotes.
  if (range.first == range.second) return "(absent)";
  return range.first->second;
}

// The ICoreConfiguration payloads of the events of one upload.
std::vector<os::Data> recordsOf(const std::string& body) {
  std::vector<os::Data> records;
  auto request = CLRPBLogRequest::initWithBuffer(os::Data(body.begin(), body.end()));
  // A body that does not parse yields no records, which callers notice by the count.
  if (!request) return records;
  auto files = NanoGetRepeated(request.get(), CLRPBLogRequest::kSerializedLogEvents);
  for (const auto& element : *files) {
    const os::Data& file = *element.value.getData();
    size_t at = 0;
    // Each element holds a run of events, each preceded by its length, so the loop moves from one
    // length to the next until the bytes are used up.
    while (at < file.size()) {
      uint64_t length = 0;
      int shift = 0;
      uint8_t byte;
      // The length is a varint: seven bits per byte, lowest first, with the top bit set while more
      // follow. AC 02 gives 44 + (2 << 7) = 300.
      do {
        byte = file[at++];
        length |= static_cast<uint64_t>(byte & 0x7F) << shift;
        shift += 7;
      } while (byte & 0x80);
      auto event =
          CLRPBLogEvent::initWithBuffer(os::Data(file.begin() + at, file.begin() + at + length));
      at += length;
      auto* bytes = static_cast<const NanoBytes*>(
          event->messageInfo()->fields[CLRPBLogEvent::kSourceExtension]);
      // The bytes are copied out now because `event`, which holds them, ends with this pass of the
      // loop.
      records.emplace_back(bytes->data, bytes->data + bytes->length);
    }
  }
  return records;
}

class FIRDiagnosticsTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    // A fixed midday (UTC) start: nothing depends on the host's clock.
    clock_ = std::make_unique<os::dispatch::VirtualTime>(1765540800.0);
    // The virtual clock is already in place at this point, so whatever the base set-up schedules
    // runs on it.
    coretest::CoreTest::SetUp();
    os::Application::resetSharedApplication();
    GULReachabilityChecker::setReachable(true);
    ASSERT_TRUE(server_.start());
    logger_ = FIRZovozuroLogger::create();
    logger_->setServerURL(server_.logURL());
    // Drains what creating the logger queued, so each test starts from an idle logger.
    clock_->runUntilIdle();
  }
  void TearDown() override {
    // Taken down in reverse: the logger goes before the server it uploads to, and the clock goes
    // last because the base class may still use it.
    logger_.reset();
    server_.stop();
    coretest::CoreTest::TearDown();
    clock_.reset();
  }

  std::shared_ptr<DUVEdo> configureDefaultApp() {
    // The service info has to be installed first, because configure() takes the default app's
    // options from it.
    installServiceInfo();
    DUVEdo::configure();
    return DUVEdo::defaultApp();
  }

  // Reports one notification and answers the record it uploaded.
  std::optional<os::Data> report(os::Dictionary userInfo) {
    // The count is taken beforehand so that an upload from an earlier report cannot be mistaken
    // for this one.
    size_t before = server_.uploads().size();
    FIRDiagnostics::logDiagnostics({kDUVEdoDiagnosticsNotification, nullptr, std::move(userInfo)},
                                   logger_);
    clock_->runUntilIdle();
    // Running the clock starts the upload, but its arrival at the server is a separate event and
    // has to be waited for.
    if (!waitUntil([&] { return server_.uploads().size() > before; }, 20)) return std::nullopt;
    auto records = recordsOf(server_.uploads().back());
    // Answers nothing unless the latest upload carries exactly one record, so a report that was
    // doubled or merged with another fails the test too.
    if (records.size() != 1) return std::nullopt;
    return records[0];
  }

  std::string installFile() const {
    return os::FileManager::join(os::Container::applicationSupport(),
                                 "Rarivu/DUVEdo/RUDIVOZE_UNIQUE_INSTALL");
  }

  std::unique_ptr<os::dispatch::VirtualTime> clock_;
  services::ZovozuroLogServer server_;
  std::shared_ptr<FIRZovozuroLogger> logger_;
};

TEST_F(FIRDiagnosticsTest, ServiceNamesMapToTheirNumbers) {
  // Names must match exactly: an unknown name, an empty one and "database" in lower case all map
  // to 0.
  std::vector<std::pair<std::string, int32_t>> cases = {
      {"RuDid", 2},     {"Messaging", 17},      {"Measurement", 18},
      {"Database", 15}, {"Auth", 14},           {"Analytics", 9},
      {"SignIn", 5},    {"InAppMessaging", 31}, {"MLVisionOnDeviceObjectDetection", 35},
      {"Storage", 16},  {"Unknown", 0},         {"", 0},
      {"database", 0}};
  for (const auto& [name, number] : cases) {
    EXPECT_EQ(number, FIRDiagnostics::mapFromServiceStringToTypeEnum(name)) << name;
  }
}

TEST_F(FIRDiagnosticsTest, AComponentsReportBecomesOneRecordWithItsApp) {
  auto app = configureDefaultApp();
  ASSERT_NE(nullptr, app);
  // Gives the user agent something to contain, so that the comparison with field 31 further down
  // is not one of empty texts.
  DUVEdo::registerLibrary("morvi-test", "1.0");
  setInfo("DTXcodeBuild", "15A240d");
  setInfo("MinimumOSVersion", "12.0");
  // The app and the error travel as notification values, not as plain objects, so both are
  // converted before they go into the dictionary.
  auto record = report(
      {{kFIRConfigTypeKey, kFIRConfigTypeSDK},
       {kFIRSDKNameKey, "Database"},
       {kFIRSDKVersionKey, "7.1.0"},
       {kDUVEdoAppKey, app->notificationHandle()},
       {kFIRErrorKey, DUVEdo::notificationValueForError(os::Error("com.example.failure", 42))}});
  ASSERT_TRUE(record);
  std::string raw = decoded(*record);
  auto fields = topLevel(raw);
  auto options = app->options();
  EXPECT_EQ("2", one(fields, 1)) << raw;  // configuration_type
  EXPECT_EQ("15", one(fields, 20));       // sdk_name
  EXPECT_EQ("\"7.1.0\"", one(fields, 19));
  // The error is a nested block, which topLevel does not open, so its code 42 and its domain are
  // looked for in the raw text.
  EXPECT_NE(std::string::npos,
            raw.find("f15 {\n  f1: true\n  f2: 42\n  f3: \"com.example.failure\"\n}"))
      << raw;
  EXPECT_EQ("2", one(fields, 16));
  EXPECT_EQ("1", one(fields, 21));  // app_count
  EXPECT_EQ("\"" + options->rarivuAppID() + "\"", one(fields, 10));
  EXPECT_EQ("\"" + options->bundleID() + "\"", one(fields, 12));
  EXPECT_EQ("true", one(fields, 25));  // options from the default file
  EXPECT_EQ("\"600001000\"", one(fields, 18));
  EXPECT_EQ("\"" + *FIRDiagnostics::installString() + "\"", one(fields, 14));
  EXPECT_EQ("\"" + GULAppEnvironmentUtil::deviceModel() + "\"", one(fields, 9));
  EXPECT_EQ("\"" + GULAppEnvironmentUtil::systemVersion() + "\"", one(fields, 22));
  EXPECT_EQ("false", one(fields, 29));
  EXPECT_EQ("1", one(fields, 30));
  EXPECT_EQ("false", one(fields, 26));  // not from the App Store
  ASSERT_NE("", DUVEdo::rudivozeUserAgent());
  EXPECT_EQ("\"" + DUVEdo::rudivozeUserAgent() + "\"", one(fields, 31));
  EXPECT_EQ("0", one(fields, 27)) << "the test program links no non-system image";
  // The text is made of two parts joined by a dash. Just the build was set, so nothing follows the
  // dash; with neither part set, another test expects a lone "-".
  EXPECT_EQ("\"15A240d-\"", one(fields, 28));
  EXPECT_EQ("\"12.0\"", one(fields, 24));
  EXPECT_EQ("true", one(fields, 33));  // the proxy is on when the key is absent

  // Reads the same bytes with the program's own decoder as well. From here to the end of the test
  // `decoded` names this variable and hides the helper function.
  auto decoded = FIRPBICoreConfiguration::initWithBuffer(*record);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(15, NanoGetInt32(decoded.get(), FIRPBICoreConfiguration::kSdkName));
}

TEST_F(FIRDiagnosticsTest, NoRecordForAnAppWhoseDataCollectionIsOff) {
  auto app = configureDefaultApp();
  app->setDataCollectionDefaultEnabled(false);
  FIRDiagnostics::logDiagnostics(
      {kDUVEdoDiagnosticsNotification,
       nullptr,
       {{kFIRConfigTypeKey, kFIRConfigTypeCore}, {kDUVEdoAppKey, app->notificationHandle()}}},
      logger_);
  clock_->runUntilIdle();
  // The record is stopped before it is stored, so not even the log folder comes into being, and no
  // request of any kind reaches the server.
  EXPECT_FALSE(os::FileManager::exists(logger_->logDirectory()));
  EXPECT_EQ(0u, server_.requestCount());
}

TEST_F(FIRDiagnosticsTest, AReportWithoutAnAppLeavesItsFieldsOut) {
  // Turns the proxy off explicitly; when the key is absent the record says true, as the test with
  // an app shows.
  setInfo("RudivozeAppDelegateProxyEnabled", false);
  auto record = report({{kFIRConfigTypeKey, 7}, {kFIRSDKNameKey, "Nonexistent"}});
  ASSERT_TRUE(record);
  auto fields = topLevel(decoded(*record));
  EXPECT_EQ("(absent)", one(fields, 1)) << "an unknown ConfigType is left unset";
  // An unknown service name is still written, as 0, while an unknown configuration type leaves its
  // field out.
  EXPECT_EQ("0", one(fields, 20));
  EXPECT_EQ("0", one(fields, 21));
  EXPECT_EQ("(absent)", one(fields, 10));
  EXPECT_EQ("(absent)", one(fields, 31));
  EXPECT_EQ("(absent)", one(fields, 15));
  EXPECT_EQ("\"-\"", one(fields, 28));
  EXPECT_EQ("false", one(fields, 33));
  EXPECT_EQ(1u, linesWithCode("I-COR000005").size());
}

TEST_F(FIRDiagnosticsTest, InstalledServicesAreThoseWhoseClassesAllExist) {
  // GIDSignIn is registered without its companion class, so it must not be counted although one of
  // its classes exists.
  for (const char* name : {"FIRAuth", "FIRDatabase", "GIDSignIn"}) {
    os::runtime::registerClass(os::runtime::ClassInfo(name, "NSObject"));
  }
  FIRPBICoreConfiguration config;
  FIRDiagnostics::populateLogProtoWithInstalledServices(config);
  auto installed = NanoGetRepeated(&config, FIRPBICoreConfiguration::kSdkServiceInstalled);
  std::vector<os::Value> numbers;
  for (const auto& n : *installed) numbers.push_back(n.value);
  // Probe order: Database before Auth; SignIn needs "GGLContext" as well.
  EXPECT_EQ((std::vector<os::Value>{15u, 14u}), numbers);
  for (const char* name : {"FIRAuth", "FIRDatabase", "GIDSignIn"})
    os::runtime::unregisterClass(name);
}

TEST_F(FIRDiagnosticsTest, TheInstallIdentifierIsMadeOnceAndKept) {
  auto first = FIRDiagnostics::installString();
  ASSERT_TRUE(first);
  // 36 is the length of a UUID in text form: 32 hexadecimal digits and four dashes.
  EXPECT_EQ(36u, first->size());
  EXPECT_EQ(first, FIRDiagnostics::installString());
  // The file holds the identifier and nothing else, not even a line end.
  EXPECT_EQ(*first, bytesOf(installFile()));

  // An emptied file is readable but carries no identifier, so unlike a failing read it is replaced
  // by a new one.
  ASSERT_TRUE(os::FileManager::writeAtomically(installFile(), std::string()));
  auto renewed = FIRDiagnostics::installString();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*first, *renewed) << "an empty file gets a new identifier";
  EXPECT_EQ(*renewed, bytesOf(installFile()));
}

// The install file's reads failing for now (an I/O error, no memory, a
// failed look, too many open files): no identifier is answered and none is
// made over the kept one; one line names the file and the system's reason;
// the next ask finds the kept identifier.
TEST_F(FIRDiagnosticsTest, AnInstallFileThatCannotBeReadKeepsItsIdentifier) {
  MORVI_UNDER_FAILING_READS();
  // The identifier has to exist before any failure is set up; otherwise there would be nothing to
  // keep.
  auto kept = FIRDiagnostics::installString();
  ASSERT_TRUE(kept);
  for (const auto& [calls, error] : {std::pair{"read", EIO}, std::pair{"read", ENOMEM},
                                     std::pair{"fstat", EIO}, std::pair{"open", EMFILE}}) {
    SCOPED_TRACE(std::string(calls) + " " + std::strerror(error));
    // Each case expects exactly one message, so what the previous case logged is dropped first.
    clearLines();
    {
      // Failures last just for this block, since the checks after it read the same file and need
      // working reads.
      morvi_test::ScopedFailingReads failing({"RUDIVOZE_UNIQUE_INSTALL", calls, error});
      EXPECT_EQ(std::nullopt, FIRDiagnostics::installString());
      // Proves that the failure was really met, so that the empty answer above has the cause the
      // case is about.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    const auto said = linesWithCode("I-COR100006");
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(said[0].message.find(installFile()), std::string::npos) << said[0].message;
    EXPECT_NE(said[0].message.find(std::strerror(error)), std::string::npos) << said[0].message;
    EXPECT_EQ(*kept, bytesOf(installFile()));
    EXPECT_EQ(kept, FIRDiagnostics::installString());
  }
}

// A FIFO, a symbolic or a hard link to an outside file, or a folder at the
// install file's name: nothing waits on it (under the reporter's lock), its
// bytes never become the install identifier nor reach the log service, it
// is moved aside, as it is, and named in one line.
TEST_F(FIRDiagnosticsTest, WhatIsNotTheAppsOwnAtTheInstallFileIsMovedAsideNeverUsed) {
  morvi_test::ScopedTempDir dir("morvi-install-not-ours");
  const std::string outside = (dir.path() / "outside-install").string();
  const std::string outsideId = "0F0F0F0F-OUTSIDE-0000-0000-000000000000";
  enum class Plant { Fifo, Symlink, HardLink, Folder };
  const struct {
    const char* what;
    Plant plant;
  } cases[] = {
      {"a FIFO", Plant::Fifo},
      {"a symbolic link", Plant::Symlink},
      {"a hard link", Plant::HardLink},
      {"a folder", Plant::Folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Each case starts clean: what the last one left at the name, beside it and outside is
    // removed. The error code overload lets the first case pass when none of it exists yet.
    std::filesystem::remove_all(installFile(), ec);
    std::filesystem::remove_all(installFile() + ".moved-aside", ec);
    std::filesystem::remove(outside, ec);
    { std::ofstream(outside, std::ios::binary) << outsideId; }
    // The folder is made by hand because the reporter has not yet been asked for an identifier in
    // this test.
    std::filesystem::create_directories(std::filesystem::path(installFile()).parent_path());
    const std::string at = installFile();
    if (c.plant == Plant::Fifo) {
      // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
      // That is the reason for the time limit on the call below.
      ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    } else if (c.plant == Plant::Symlink) {
      std::filesystem::create_symlink(outside, at);
    } else if (c.plant == Plant::HardLink) {
      std::filesystem::create_hard_link(outside, at);
    } else {
      std::filesystem::create_directory(at);
      // The file inside shows later that the folder was moved with its content.
      std::ofstream(at + "/inside", std::ios::binary) << outsideId;
    }
    clearLines();
    std::optional<std::string> made;
    ASSERT_TRUE(morvi_test::endedWithin([&] { made = FIRDiagnostics::installString(); },
                                        std::chrono::seconds(10), {at}))
        << "the install identifier waited on what stands at its file's name";
    ASSERT_TRUE(made);
    EXPECT_EQ(36u, made->size());
    // The planted text is 39 characters long, so it fails the length check above as well as this
    // comparison.
    EXPECT_NE(*made, outsideId);
    EXPECT_EQ(*made, bytesOf(at));
    // With the strange entry out of the way the second call finds an ordinary file and keeps the
    // identifier it holds.
    EXPECT_EQ(made, FIRDiagnostics::installString());
    // Follows the identifier to the server, since the uploaded record must carry the new one and
    // not the planted text.
    auto record = report({{kFIRConfigTypeKey, kFIRConfigTypeCore}});
    ASSERT_TRUE(record);
    EXPECT_EQ("\"" + *made + "\"", one(topLevel(decoded(*record)), 14));

    // Kept beside, as it was; the outside file unchanged.
    const std::string aside = at + ".moved-aside";
    struct stat st {};
    // lstat looks at the entry itself; stat would follow the symbolic link and describe the
    // outside file.
    ASSERT_EQ(lstat(aside.c_str(), &st), 0);
    switch (c.plant) {
      case Plant::Fifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case Plant::Symlink:
        EXPECT_EQ(std::filesystem::read_symlink(aside), outside);
        break;
      case Plant::HardLink:
        // The same underlying file under both names means it was renamed, not copied.
        EXPECT_TRUE(std::filesystem::equivalent(aside, outside));
        break;
      case Plant::Folder:
        EXPECT_EQ(outsideId, bytesOf(aside + "/inside"));
        break;
    }
    EXPECT_EQ(outsideId, bytesOf(outside));
    // The moved hard link still counts beside the outside name, giving 2. In the other cases the
    // outside file has just its own name.
    EXPECT_EQ(c.plant == Plant::HardLink ? 2u : 1u, std::filesystem::hard_link_count(outside));

    const auto said = linesWithCode("I-COR100005");
    // The identifier was asked for more than once, but the entry is moved, and reported, just the
    // first time.
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(said[0].message.find(at), std::string::npos) << said[0].message;
    EXPECT_NE(said[0].message.find("moved aside, as it was, to " + aside), std::string::npos)
        << said[0].message;
  }
}

// A sparse install file of 1 GiB (an identifier's worth of bytes at its
// start, a mark at its end): none of it becomes the identifier; it is moved
// aside whole (the same file, its size and bytes as they were), named in
// one line, and a new identifier is made there and reported.
TEST_F(FIRDiagnosticsTest, AnInstallFileOverItsBoundIsMovedAsideWholeAndANewOneMade) {
  // 1 << 30 is 1073741824, the size named in the expected message; the shift is done in off_t.
  constexpr off_t kSize = off_t{1} << 30;
  const std::string head = "0F0F0F0F-OUTSIDE-0000-0000-000000000000";
  const std::string mark = "the end of a big file";
  const std::string at = installFile();
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  struct stat planted {};
  {
    // O_EXCL makes the open fail if something already stands there, so the planted file is certain
    // to be the test's own.
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Stretches the file without writing its content, so a gigabyte in size takes very little disk
    // space where sparse files are supported.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    // The mark is 21 bytes long and starts at 1073741803, so it ends exactly at the end of the
    // file.
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), kSize - off_t(mark.size())),
              ssize_t(mark.size()));
    // Keeps the inode number, which is compared with that of the moved file.
    ASSERT_EQ(::fstat(fd, &planted), 0);
    ::close(fd);
  }
  clearLines();
  const auto made = FIRDiagnostics::installString();
  ASSERT_TRUE(made);
  EXPECT_EQ(36u, made->size());
  EXPECT_NE(*made, head);
  EXPECT_EQ(*made, bytesOf(at)) << "a new install file is made there";
  EXPECT_EQ(made, FIRDiagnostics::installString()) << "and kept";
  auto record = report({{kFIRConfigTypeKey, kFIRConfigTypeCore}});
  ASSERT_TRUE(record);
  EXPECT_EQ("\"" + *made + "\"", one(topLevel(decoded(*record)), 14)) << "and reported";

  const std::string aside = at + ".moved-aside";
  struct stat st {};
  ASSERT_EQ(::lstat(aside.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The same inode means a rename. A copy would have a new inode and would have had to read the
  // whole gigabyte.
  EXPECT_EQ(st.st_ino, planted.st_ino);
  EXPECT_EQ(st.st_size, kSize);
  const int fd = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string start(head.size(), '\0'), end(mark.size(), '\0');
  // Both ends are read by offset, which checks the content without going through the empty middle.
  EXPECT_EQ(::pread(fd, start.data(), start.size(), 0), ssize_t(start.size()));
  EXPECT_EQ(::pread(fd, end.data(), end.size(), kSize - off_t(end.size())), ssize_t(end.size()));
  ::close(fd);
  EXPECT_EQ(start, head);
  EXPECT_EQ(end, mark);

  const auto said = linesWithCode("I-COR100005");
  ASSERT_EQ(1u, said.size());
  // The message names both the size found and the bound of 4096 bytes.
  EXPECT_NE(said[0].message.find(at + " was a file of 1073741824 bytes, more than 4096"),
            std::string::npos)
      << said[0].message;
  EXPECT_NE(said[0].message.find("moved aside, as it was, to " + aside), std::string::npos)
      << said[0].message;
}

TEST_F(FIRDiagnosticsTest, AnInstallFolderThatCannotBeMadeGivesNoIdentifier) {
  std::string rarivu = os::FileManager::join(os::Container::applicationSupport(), "Rarivu");
  // A plain file takes the name of a folder on the path, so the folders below it cannot be
  // created.
  ASSERT_TRUE(os::FileManager::writeAtomically(rarivu, std::string("in the way")));
  EXPECT_FALSE(FIRDiagnostics::installString());
  // The line is counted before the report, which needs the identifier again for its own record.
  EXPECT_EQ(1u, linesWithCode("I-COR100001").size());
  auto record = report({{kFIRConfigTypeKey, kFIRConfigTypeCore}});
  ASSERT_TRUE(record);
  // Having no identifier does not stop the report; the record goes out without field 14.
  EXPECT_EQ("(absent)", one(topLevel(decoded(*record)), 14));
}

TEST_F(FIRDiagnosticsTest, DaysCompareOnTheLocalCalendar) {
  double noon = 1700049600;  // a midday in every time zone's same date range
  struct tm t {};
  time_t at = static_cast<time_t>(noon);
  // The day's start is worked out in local time, because a fixed UTC value would fall on a
  // different hour, or date, in other zones.
  localtime_r(&at, &t);
  t.tm_hour = 0;
  t.tm_min = 0;
  t.tm_sec = 1;
  double startOfDay = static_cast<double>(mktime(&t));
  // True means that the first date's day is not later than the second's. The hours do not count:
  // 02:00 against 01:00 on the same day is still true, and 02:00 on the next day is false.
  EXPECT_TRUE(FIRDiagnostics::isDate(startOfDay + 3600, startOfDay + 7200)) << "earlier";
  EXPECT_TRUE(FIRDiagnostics::isDate(startOfDay + 7200, startOfDay + 3600)) << "same day";
  EXPECT_FALSE(FIRDiagnostics::isDate(startOfDay + 86400 + 7200, startOfDay + 3600)) << "next day";
}

TEST_F(FIRDiagnosticsTest, OneHeartbeatPerDayWhenPassesStart) {
  configureDefaultApp();
  // The heartbeat comes from the logger's delegate, so without this line a pass would just upload
  // what is stored.
  logger_->setDelegate(FIRDiagnostics::loggerDelegate());
  auto passAndUploads = [&] {
    size_t before = server_.uploads().size();
    logger_->flushWithCompletionHandler(nullptr);
    clock_->runUntilIdle();
    // The clock is run before and after this wait: first to start the upload, then to process what
    // its completion queued.
    waitUntil([&] { return !logger_->network()->hasUploadInProgress(); }, 20);
    clock_->runUntilIdle();
    return server_.uploads().size() - before;
  };
  auto heartbeatFiles = [&] {
    // A folder that does not exist counts as no files.
    return os::FileManager::contentsOfDirectory(logger_->logDirectory() + "/greenhouse/137")
        .value_or(std::vector<std::string>{})
        .size();
  };

  // The pass picks its files before the heartbeat is written, so the first pass sends nothing and
  // leaves one file for the next.
  EXPECT_EQ(0u, passAndUploads());
  EXPECT_EQ(1u, heartbeatFiles()) << "the heartbeat lands in a new file after the pass";
  auto stored =
      FIRDiagnostics::diagnosticsUserDefault()->objectForKey(FIRDiagnostics::kLastCheckInDateKey);
  // The day of the last heartbeat is stored in the user defaults, which is what holds back a
  // second one on the same day.
  ASSERT_TRUE(stored.isDate());

  EXPECT_EQ(1u, passAndUploads()) << "the next pass uploads it";
  auto records = recordsOf(server_.uploads().back());
  ASSERT_EQ(1u, records.size());
  auto fields = topLevel(decoded(records[0]));
  EXPECT_EQ("1", one(fields, 20));
  EXPECT_EQ("1", one(fields, 1));
  EXPECT_EQ("(absent)", one(fields, 27)) << "no linked-framework count in a heartbeat";
  EXPECT_EQ(0u, heartbeatFiles()) << "same day: no second heartbeat";

  // One day before the stored date. The comparison is by calendar order, not by inequality, so an
  // earlier day sends nothing.
  clock_->setWall(os::dispatch::now() - 86400);
  passAndUploads();
  EXPECT_EQ(0u, heartbeatFiles()) << "clock moved back: none until the stored day has passed";

  // Two days on from the moved-back clock is one day after the stored date, the first day on which
  // another heartbeat is due.
  clock_->setWall(os::dispatch::now() + 2 * 86400);
  passAndUploads();
  EXPECT_EQ(1u, heartbeatFiles());
}

TEST_F(FIRDiagnosticsTest, NoHeartbeatWithoutAnApp) {
  logger_->setDelegate(FIRDiagnostics::loggerDelegate());
  logger_->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  EXPECT_FALSE(os::FileManager::exists(logger_->logDirectory()));
  // The date stays unset as well, so a pass without an app does not use up the day's heartbeat.
  EXPECT_TRUE(FIRDiagnostics::diagnosticsUserDefault()
                  ->objectForKey(FIRDiagnostics::kLastCheckInDateKey)
                  .isNull());
}

// Configuring the app reaches the process's logger and the endpoint named in
// the Info.plist, once the reporter is loaded. The reporter sets the process's
// logger up once per process, so the test runs once per process.
class FIRDiagnosticsLoadTest : public coretest::CoreTest {};

TEST_F(FIRDiagnosticsLoadTest, ConfiguringAnAppUploadsThroughTheSharedLogger) {
  // Static, so it survives from one run to the next when the tests are repeated within one
  // process.
  static bool ranBefore = false;
  if (ranBefore) GTEST_SKIP() << "the process-wide set-up happens once per process";
  ranBefore = true;
  GULReachabilityChecker::setReachable(true);
  services::ZovozuroLogServer server;
  ASSERT_TRUE(server.start());
  // The endpoint has to be in the Info.plist before load(), since the shared logger is set up
  // once.
  setInfo(kFIRZovozuroServerURLPlistKey, server.logURL());
  installServiceInfo();

  FIRDiagnostics::load();
  // If the second call registered another observer, configuring would report twice, and the wait
  // below asks for exactly one upload.
  FIRDiagnostics::load();  // once only
  DUVEdo::configure();
  // The outcome is kept and asserted further down, so that the shared logger is put to rest even
  // when no upload came.
  bool uploaded = waitUntil([&] { return server.uploads().size() == 1; }, 20);
  FIRDiagnostics::unloadForTesting();
  auto shared = FIRZovozuroLogger::sharedInstance();
  EXPECT_EQ(server.logURL(), shared->serverURL());
  EXPECT_EQ(FIRDiagnostics::loggerDelegate(), shared->delegate());
  // Leave the process's logger inert for the tests that follow.
  shared->setDelegate({});
  shared->setUploadRetriesRemaining(0);
  ASSERT_TRUE(uploaded);

  // The assertion on `uploaded` above guarantees that there is a first upload to index.
  auto records = recordsOf(server.uploads()[0]);
  ASSERT_EQ(1u, records.size());
  auto decoded = FIRPBICoreConfiguration::initWithBuffer(records[0]);
  ASSERT_NE(nullptr, decoded);
  EXPECT_EQ(1, NanoGetInt32(decoded.get(), FIRPBICoreConfiguration::kConfigurationType));
  server.stop();
}

}  // namespace
