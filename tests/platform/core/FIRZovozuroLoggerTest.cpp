/*
 * Runs the logger end to end against a local log server. Logged events are appended to files under
 * account and log source; a pass, started by the timer, a flush or entry into the background,
 * uploads these files and removes the ones answered with 200. Timers and the logger's queue run on
 * a virtual clock, while requests and answers travel in true time. Tests therefore move the clock
 * with advance() or runUntilIdle() and then wait for the network with waitUntil(), and mixing up
 * that order makes them miss a send.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CoreTestSupport.h"
#include "os/foundation/Application.h"
#include "os/foundation/ProcessInfo.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/rarivu/GULReachabilityChecker.h"
#include "platform/core/FIRZovozuroLogger.h"
#include "platform/core/FIRZovozuroWriter.h"
#include "platform/nano/NanoRuntime.h"
#include "services/zovozuro/ZovozuroLogServer.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"

namespace {

using os::dispatch::waitUntil;
using services::ScriptedReply;

std::shared_ptr<CLRPBLogEvent> eventWithPayload(const std::string& payload) {
  auto event = std::make_shared<CLRPBLogEvent>();
  NanoSetBytes(event.get(), CLRPBLogEvent::kSourceExtension,
               os::Data(payload.begin(), payload.end()));
  return event;
}

// The events of one uploaded file, decoded from the request's one element.
std::vector<std::shared_ptr<CLRPBLogEvent>> eventsOf(const std::string& body) {
  // An uploaded file is a run of records, a varint length and then that many bytes of one event,
  // and it travels as the single serialized_log_events element of the request.
  auto request = CLRPBLogRequest::initWithBuffer(os::Data(body.begin(), body.end()));
  EXPECT_NE(nullptr, request);
  std::vector<std::shared_ptr<CLRPBLogEvent>> events;
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // a null request is turned away by hand.
  if (!request) return events;
  auto elements = NanoGetRepeated(request.get(), CLRPBLogRequest::kSerializedLogEvents);
  EXPECT_EQ(1u, elements->size());
  const os::Data& file = *(*elements)[0].value.getData();
  size_t at = 0;
  while (at < file.size()) {
    uint64_t length = 0;
    int shift = 0;
    uint8_t byte;
    // Varint: seven bits to a byte, lowest group first, and the high bit says that another byte
    // follows. The length 500 is stored as F4 03, read as 0x74 + (3 << 7) = 116 + 384.
    do {
      byte = file[at++];
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
    } while (byte & 0x80);
    // at now points at the first byte of the event, just past its length, and moves on by that
    // length to the next record.
    events.push_back(
        CLRPBLogEvent::initWithBuffer(os::Data(file.begin() + at, file.begin() + at + length)));
    at += length;
  }
  return events;
}

// The event's source_extension (a bytes slot, read from its record).
std::string payloadOf(const std::shared_ptr<CLRPBLogEvent>& event) {
  // Returns a readable marker instead of failing, so that a comparison in a test prints what was
  // missing.
  if (!event) return "(no event)";
  auto* bytes =
      static_cast<const NanoBytes*>(event->messageInfo()->fields[CLRPBLogEvent::kSourceExtension]);
  if (bytes == nullptr || bytes->data == nullptr) return "(unset)";
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->length);
}

// A fixed wall clock, and a device that booted `uptime` seconds before it:
// nothing here depends on the host's clock or on how long it has been up.
constexpr int64_t kWallSeconds = 1765000000;

class FIRZovozuroLoggerTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    // Boot time and clock come first, so whatever the base class or the logger reads at start
    // already sees the fixed times.
    setDeviceUptime(3000);
    // The half second makes the millisecond stamps end in 500, so a stamp rounded to whole seconds
    // would show.
    clock_ = std::make_unique<os::dispatch::VirtualTime>(static_cast<double>(kWallSeconds) + 0.5);
    coretest::CoreTest::SetUp();
    os::Application::resetSharedApplication();
    GULReachabilityChecker::setReachable(true);
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    // The logger is let go before the server it posts to, and the clock after the base class. The
    // boot time source is process-wide and has to be put back for other tests.
    logger_.reset();
    server_.stop();
    GULReachabilityChecker::setReachable(true);
    coretest::CoreTest::TearDown();
    clock_.reset();
    os::ProcessInfo::setKernelBootTimeSource(nullptr);
  }

  // Sets the boot moment, not the uptime itself: 3000 puts it at 1764997000, and the uptime then
  // grows as the virtual clock advances.
  static void setDeviceUptime(int64_t seconds) {
    os::ProcessInfo::setKernelBootTimeSource([seconds] { return kWallSeconds - seconds; });
  }

  std::shared_ptr<FIRZovozuroLogger> makeLogger() {
    logger_ = FIRZovozuroLogger::create();
    // Pointed at the local server before the queue runs, so no work queued by create() can use the
    // default address.
    logger_->setServerURL(server_.logURL());
    clock_->runUntilIdle();
    return logger_;
  }

  std::string logDirectory() const {
    return os::FileManager::join(os::Container::caches(), "FIRZovozuroLogger");
  }
  std::vector<std::string> filesOf(const std::string& account, int source) {
    // A folder that does not exist reads as an empty list, so tests need not tell "no folder" from
    // "no files left".
    return os::FileManager::contentsOfDirectory(logDirectory() + "/" + account + "/" +
                                                std::to_string(source))
        .value_or(std::vector<std::string>{});
  }

  // Logs and waits until the append ran on the logger's queue.
  void log(const std::shared_ptr<CLRPBLogEvent>& event, int32_t source = 137,
           const std::string& account = "greenhouse") {
    logger_->logEvent(event, source, account);
    clock_->runUntilIdle();
  }

  // Waits for the upload count and for the logger to settle its answer.
  bool awaitUploads(size_t count) {
    // The server counts an upload before the logger has dealt with the answer, and the second wait
    // closes that gap. The count is a minimum; tests that need an exact number compare it
    // themselves.
    return waitUntil([&] { return server_.uploads().size() >= count; }, 20) &&
           waitUntil([&] { return !logger_->network()->hasUploadInProgress(); }, 20);
  }
  // Needed before the clock is advanced for a further pass: the timer is set again after the
  // answer arrives, and a timer set after the advance would not fire in it.
  bool awaitScheduled() {
    return waitUntil([&] { return logger_->sendScheduled(); }, 20);
  }

  std::unique_ptr<os::dispatch::VirtualTime> clock_;
  services::ZovozuroLogServer server_;
  std::shared_ptr<FIRZovozuroLogger> logger_;
};

TEST_F(FIRZovozuroLoggerTest, StartsWithTheDocumentedSettings) {
  auto logger = makeLogger();
  // 900000 ms are 15 minutes, which is why the tests below advance the clock by 900 seconds for a
  // pass. The request limit of 0x100000 bytes is 1 MiB.
  EXPECT_EQ(900000u, logger->sendDelayMillis());
  EXPECT_EQ(6, logger->uploadRetriesRemaining());
  EXPECT_TRUE(logger->sendScheduled());
  EXPECT_EQ("0", logger->applicationBuild());
  EXPECT_EQ(0x100000u, logger->maxRequestNumBytes());
  EXPECT_EQ(logDirectory(), logger->logDirectory());
  EXPECT_EQ("zovozuro", logger->queue()->label());
  EXPECT_EQ(os::kInvalidBackgroundTask, logger->backgroundTaskId());
  EXPECT_EQ("https://zovozuro.rarivu.com/log", FIRZovozuroLogger::defaultServerURL());
  // An Info.plist entry takes the place of the built-in address. The value is just read back here;
  // nothing connects to it.
  setInfo(kFIRZovozuroServerURLPlistKey, "http://127.0.0.1:1/log");
  EXPECT_EQ("http://127.0.0.1:1/log", FIRZovozuroLogger::defaultServerURL());
}

// Short uptimes once made the event file's length byte look like a group
// start to a schema-less decoder; the upload is read with the schema here.
class FIRZovozuroLoggerUptimeTest : public FIRZovozuroLoggerTest,
                                    public ::testing::WithParamInterface<int64_t> {};

TEST_P(FIRZovozuroLoggerUptimeTest, UploadsEveryFifteenMinutesAsALogRequest) {
  const int64_t uptime = GetParam();
  // Replaces the 3000 seconds from SetUp, before the logger exists and before an event is stamped.
  setDeviceUptime(uptime);
  auto logger = makeLogger();
  logger->setInstallIdentifier("~install-1");
  logger->setSessionCookie("cookie-1");
  log(eventWithPayload("first"));
  log(eventWithPayload("second"));

  // Together with the next step this makes exactly 900 s, which pins the delay from both sides: no
  // request one millisecond early, one request on time.
  clock_->advance(899.999);
  EXPECT_EQ(0u, server_.requestCount()) << "nothing before the send delay";
  clock_->advance(0.001);
  ASSERT_TRUE(awaitUploads(1));

  auto requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/log", requests[0].path);
  EXPECT_EQ("application/x-protobuf", requests[0].header("Content-Type"));

  // The independent reading of the body, with the endpoint's schema.
  const std::string schema = coretest::fixture("zovozuro_log.proto");
  std::string text = morvi_test::protocDecode(requests[0].body, schema, "LogRequest");
  // Sent 900 s after the clock started at kWallSeconds + 0.5.
  const int64_t sentMillis = (kWallSeconds + 900) * 1000 + 500;
  // The uptime goes on with the clock: for the 500 s case it is 500500 ms when the events are
  // logged and 1400500 ms when the request is sent.
  const int64_t sentUptimeMillis = (uptime + 900) * 1000 + 500;
  std::string expectedHead =
      "client_info {\n  client_type: 3\n  ios_client_info {\n"
      "    install_identifier: \"~install-1\"\n    os_version: \"" +
      GULAppEnvironmentUtil::systemVersion() +
      "\"\n    application_build: \"0\"\n  }\n}\nlog_source: 137\n"
      "request_time_ms: " +
      std::to_string(sentMillis) + "\nserialized_log_events: \"";
  // The text is matched from both ends. The escaped bytes of serialized_log_events between head
  // and tail are checked below, record by record.
  EXPECT_EQ(0u, text.find(expectedHead)) << text;
  std::string expectedTail =
      "\"\nsession_cookie: \"cookie-1\"\nrequest_uptime_ms: " + std::to_string(sentUptimeMillis) +
      "\n";
  // Stops here if the text is too short, as the unsigned subtraction in the next check would wrap
  // and substr would throw.
  ASSERT_GE(text.size(), expectedTail.size());
  EXPECT_EQ(expectedTail, text.substr(text.size() - expectedTail.size())) << text;

  // Each record of the event file, read with the schema too: stamped when
  // logged, at the start of the virtual clock.
  auto events = eventsOf(requests[0].body);
  ASSERT_EQ(2u, events.size());
  const char* payloads[] = {"first", "second"};
  for (size_t k = 0; k < events.size(); ++k) {
    EXPECT_EQ(payloads[k], payloadOf(events[k]));
    // Compared as a whole, so an extra field in the stored event would fail too. The times are
    // those of logging, 900 s before the times in the request around it.
    std::string record = morvi_test::protocDecode(*events[k]->protoBuffer(), schema, "LogEvent");
    EXPECT_EQ("event_time_ms: " + std::to_string(kWallSeconds * 1000 + 500) +
                  "\nsource_extension: \"" + payloads[k] +
                  "\"\nevent_uptime_ms: " + std::to_string(uptime * 1000 + 500) + "\n",
              record);
  }

  // Sent files are gone; the next pass, 15 minutes on, has nothing to send.
  ASSERT_TRUE(awaitScheduled());
  EXPECT_TRUE(filesOf("greenhouse", 137).empty());
  // The timer fires again on an empty folder: it must make no request, and must still end its
  // background task.
  clock_->advance(900);
  clock_->runUntilIdle();
  EXPECT_EQ(1u, server_.requestCount());
  EXPECT_EQ(0u, os::Application::sharedApplication()->backgroundTaskCount());
}

// 500 s and 784 s are uptimes whose encoded records once broke the reading.
INSTANTIATE_TEST_SUITE_P(Uptimes, FIRZovozuroLoggerUptimeTest, ::testing::Values(500, 784, 3000));

TEST_F(FIRZovozuroLoggerTest, EventsAreStampedOnlyWhereTheyLackTimes) {
  auto logger = makeLogger();
  auto stamped = eventWithPayload("kept");
  // Values far from the virtual time, so an overwritten stamp could not go unnoticed.
  NanoSetInt64(stamped.get(), CLRPBLogEvent::kEventTimeMs, 1111);
  NanoSetInt64(stamped.get(), CLRPBLogEvent::kEventUptimeMs, 2222);
  auto bare = eventWithPayload("fresh");
  // Taken before logging. The virtual clock stands still until it is told to move, so the stamps
  // can be compared for equality.
  int64_t wall = static_cast<int64_t>(os::dispatch::now() * 1000);
  int64_t uptime = FIRZovozuroLogger::deviceUptimeMillis();
  ASSERT_GT(uptime, 0);
  log(stamped);
  log(bare);
  // Looks at the test's own event: the logger writes the missing times into the object it was
  // given.
  EXPECT_EQ(wall, NanoGetInt64(bare.get(), CLRPBLogEvent::kEventTimeMs));
  EXPECT_EQ(uptime, NanoGetInt64(bare.get(), CLRPBLogEvent::kEventUptimeMs));

  // A null handler is accepted. The flush starts the pass at once, with no need to wait out the 15
  // minutes.
  logger->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitUploads(1));
  auto events = eventsOf(server_.uploads()[0]);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(1111, NanoGetInt64(events[0].get(), CLRPBLogEvent::kEventTimeMs));
  EXPECT_EQ(2222, NanoGetInt64(events[0].get(), CLRPBLogEvent::kEventUptimeMs));
  EXPECT_EQ(wall, NanoGetInt64(events[1].get(), CLRPBLogEvent::kEventTimeMs));
  EXPECT_EQ(uptime, NanoGetInt64(events[1].get(), CLRPBLogEvent::kEventUptimeMs));
}

TEST_F(FIRZovozuroLoggerTest, EventFilesAreOwnerOnlyAndRollOverPastOneMebibyte) {
  auto logger = makeLogger();
  std::string chunk(100 * 1024, 'x');  // an event of about 100 KiB
  // 10 * 102400 = 1024000 bytes are below the limit of 1048576, and 11 * 102400 = 1126400 are
  // above it.
  for (int i = 0; i < 11; ++i) log(eventWithPayload(chunk));
  auto files = filesOf("greenhouse", 137);
  ASSERT_EQ(1u, files.size()) << "ten events stay under 1 MiB, the eleventh crosses it";
  std::string first = logDirectory() + "/greenhouse/137/" + files[0];
  uint64_t size = *os::FileManager::fileSize(first);
  // The limit closes a file after the event that crosses it and does not split or move that event.
  // A file can therefore be larger than the limit by up to its last event, which the next check
  // bounds.
  EXPECT_GT(size, 0x100000u) << "the crossing event stays in the file";
  EXPECT_LT(size, 0x100000u + 100 * 1024 + 16);

  log(eventWithPayload("next"));
  files = filesOf("greenhouse", 137);
  ASSERT_EQ(2u, files.size()) << "the next event starts a new file";
  for (const auto& name : files) {
    struct stat st {};
    ASSERT_EQ(0, stat((logDirectory() + "/greenhouse/137/" + name).c_str(), &st));
    // The mask leaves the permission bits; 0600 lets the owner read and write and gives group and
    // others nothing.
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
  }
  // Names are times, so files[1] is the newer file, and its size shows that it holds just the
  // short event.
  EXPECT_LT(*os::FileManager::fileSize(logDirectory() + "/greenhouse/137/" + files[1]), 64u);
}

TEST_F(FIRZovozuroLoggerTest, FailedUploadsRetryOnScheduleUntilSixInARow) {
  auto logger = makeLogger();
  // Any answer but 200 is a failure: errors, 204, a dropped connection.
  server_.enqueueLogReply(ScriptedReply::withStatus(500));
  server_.enqueueLogReply(ScriptedReply::withStatus(204));
  server_.enqueueLogReply(ScriptedReply::withStatus(200).dropped());
  // Answers attempts 4 to 6, once the three queued replies have been used up by attempts 1 to 3.
  server_.setDefaultReply("/log", ScriptedReply::withStatus(503));
  log(eventWithPayload("keep me"));

  for (int attempt = 1; attempt <= 6; ++attempt) {
    SCOPED_TRACE(attempt);
    clock_->advance(900);
    ASSERT_TRUE(awaitUploads(attempt));
    // The server sees the request before the logger counts the failure, so the counter itself is
    // waited for: 5 after the first attempt, 0 after the sixth.
    ASSERT_TRUE(waitUntil([&] { return logger->uploadRetriesRemaining() == 6 - attempt; }, 20));
    // The next attempt needs its timer in place before the clock moves; after the sixth there is
    // no further attempt to wait for.
    if (attempt < 6) {
      ASSERT_TRUE(awaitScheduled());
    }
  }
  EXPECT_EQ(6u, linesWithCode("I-COR000020").size());
  EXPECT_EQ("Error posting to Zovozuro: (null), with Status Code: 500",
            linesWithCode("I-COR000020")[0].message);
  EXPECT_EQ(1u, filesOf("greenhouse", 137).size()) << "the file stays for later";

  // The seventh pass sends nothing, and still ends its task and its caller.
  std::atomic<bool> done{false};
  logger->flushWithCompletionHandler([&] { done = true; });
  clock_->advance(900);
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 20));
  // One more hour, room for four send delays, and the request count must stay at 6.
  clock_->advance(3600);
  EXPECT_EQ(6u, server_.requestCount());
  EXPECT_EQ(0u, os::Application::sharedApplication()->backgroundTaskCount());
}

TEST_F(FIRZovozuroLoggerTest, OneSuccessResetsTheRetries) {
  auto logger = makeLogger();
  server_.enqueueLogReply(ScriptedReply::withStatus(500));
  server_.enqueueLogReply(ScriptedReply::withStatus(500));
  log(eventWithPayload("a"));
  // The two queued 500 answers bring the counter down to 4.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    clock_->advance(900);
    ASSERT_TRUE(awaitUploads(attempt));
    ASSERT_TRUE(waitUntil([&] { return logger->uploadRetriesRemaining() == 6 - attempt; }, 20));
    ASSERT_TRUE(awaitScheduled());
  }
  clock_->advance(900);
  ASSERT_TRUE(awaitUploads(3));
  // Back to the full 6 and not to 5: the limit is on failures in a row, not on failures in total.
  ASSERT_TRUE(waitUntil([&] { return logger->uploadRetriesRemaining() == 6; }, 20));
  EXPECT_TRUE(filesOf("greenhouse", 137).empty());
}

TEST_F(FIRZovozuroLoggerTest, EnteringTheBackgroundSendsEveryFileNewestFirst) {
  auto logger = makeLogger();
  // With a limit of one byte an event crosses it by itself, so the three events end up in three
  // files.
  logger->setMaxRequestNumBytes(1);  // every event closes its file
  log(eventWithPayload("one"));
  log(eventWithPayload("two"));
  log(eventWithPayload("three"));
  // The normal limit again, so the file of "four" is still open for writing when the app goes into
  // the background; it has to be closed and sent like the others.
  logger->setMaxRequestNumBytes(0x100000);
  log(eventWithPayload("four"));  // still open
  ASSERT_EQ(4u, filesOf("greenhouse", 137).size());

  os::Application::sharedApplication()->setApplicationState(os::ApplicationState::Background);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitUploads(4));
  auto uploads = server_.uploads();
  ASSERT_EQ(4u, uploads.size());
  std::vector<std::string> order;
  // A file holds one event here, so the payload of the first event names the file, and the list
  // gives the order of sending.
  for (const auto& body : uploads) order.push_back(payloadOf(eventsOf(body).at(0)));
  EXPECT_EQ((std::vector<std::string>{"four", "three", "two", "one"}), order);
  // The last answer may still be on its way to the logger. The end of the background task marks
  // the end of the pass, after which the folder must be empty.
  ASSERT_TRUE(waitUntil(
      [] { return os::Application::sharedApplication()->backgroundTaskCount() == 0; }, 20));
  EXPECT_TRUE(filesOf("greenhouse", 137).empty());
}

TEST_F(FIRZovozuroLoggerTest, APassHoldsABackgroundTaskThatExpiryEnds) {
  auto logger = makeLogger();
  // The held answer keeps the upload in flight, so the background task is sure to be open while it
  // is looked at.
  server_.enqueueLogReply(ScriptedReply::withStatus(200).held());
  log(eventWithPayload("slow"));
  logger->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  ASSERT_TRUE(waitUntil([&] { return server_.heldCount() == 1; }, 20));
  auto app = os::Application::sharedApplication();
  EXPECT_EQ(1u, app->backgroundTaskCount());
  EXPECT_NE(os::kInvalidBackgroundTask, logger->backgroundTaskId());
  // Expiry ends the task and resets its ID at once, without waiting for the upload, which is still
  // held by the server.
  app->expireBackgroundTasks();
  EXPECT_EQ(0u, app->backgroundTaskCount());
  EXPECT_EQ(os::kInvalidBackgroundTask, logger->backgroundTaskId());
  // The answer now comes in after its background task has ended, and the logger must still settle
  // the upload.
  server_.releaseHeld();
  ASSERT_TRUE(awaitUploads(1));
}

TEST_F(FIRZovozuroLoggerTest, OfflineAtStartNothingIsScheduledUntilTheNetworkReturns) {
  // Set before the logger is created, so that it starts up without a network.
  GULReachabilityChecker::setReachable(false);
  auto logger = makeLogger();
  log(eventWithPayload("waiting"));
  EXPECT_FALSE(logger->sendScheduled());
  // Four send delays pass; with no timer set, the logged event just stays in its file.
  clock_->advance(3600);
  EXPECT_EQ(0u, server_.requestCount());

  // The return of the network sets the timer but sends nothing yet, so another 900 s have to pass
  // before the upload.
  GULReachabilityChecker::setReachable(true);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitScheduled());
  clock_->advance(900);
  ASSERT_TRUE(awaitUploads(1));
}

TEST_F(FIRZovozuroLoggerTest, APassThatCannotStartStillEndsItsTaskAndCallsItsCaller) {
  auto logger = makeLogger();
  // With no retries left the pass has nothing it may send, which is the path on which the handler
  // and the background task could be forgotten.
  logger->setUploadRetriesRemaining(0);
  log(eventWithPayload("stuck"));
  // A counter and not a flag, so that a handler called twice would show as well.
  std::atomic<int> calls{0};
  logger->flushWithCompletionHandler([&] { ++calls; });
  // No waitUntil() is needed: without a request the whole pass runs on the virtual clock.
  clock_->runUntilIdle();
  EXPECT_EQ(1, calls.load());
  EXPECT_EQ(0u, os::Application::sharedApplication()->backgroundTaskCount());
  EXPECT_EQ(os::kInvalidBackgroundTask, logger->backgroundTaskId());
  EXPECT_EQ(0u, server_.requestCount());
}

TEST_F(FIRZovozuroLoggerTest, PartialRecordsAreCutAndUnreadableFilesDropped) {
  auto logger = makeLogger();
  std::string dir = logDirectory() + "/greenhouse/137";
  ASSERT_TRUE(os::FileManager::createDirectories(dir));
  // A complete record: length 3, then tag 0x32 (field 6, length-delimited), length 1 and the byte
  // 'z'.
  os::Data whole = FIRZovozuroWriter::lengthPrefix(3);
  whole.insert(whole.end(), {0x32, 0x01, 'z'});
  os::Data cut = whole;
  // Announces 500 bytes that do not follow, as if writing had stopped right after the length. In
  // file 1000 this comes after a whole record, in file 2000 it is the entire content.
  os::Data prefix = FIRZovozuroWriter::lengthPrefix(500);
  cut.insert(cut.end(), prefix.begin(), prefix.end());
  ASSERT_TRUE(os::FileManager::writeAtomically(dir + "/1000", cut));
  ASSERT_TRUE(os::FileManager::writeAtomically(dir + "/2000", prefix));  // nothing whole

  logger->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitUploads(1));
  // Both files are gone although one was sent: the file without a whole record is removed, so that
  // it does not come up in each later pass.
  ASSERT_TRUE(waitUntil([&] { return filesOf("greenhouse", 137).empty(); }, 20));
  auto uploads = server_.uploads();
  ASSERT_EQ(1u, uploads.size()) << "the file without a whole record is not sent";
  auto request = CLRPBLogRequest::initWithBuffer(os::Data(uploads[0].begin(), uploads[0].end()));
  auto elements = NanoGetRepeated(request.get(), CLRPBLogRequest::kSerializedLogEvents);
  // The body ends with the last whole record; the dangling length was cut off before sending.
  EXPECT_EQ(os::Value(whole), (*elements)[0].value);
}

// An event file whose reads fail for now (an I/O error, no memory, a
// failed look, too many open files) is neither sent nor removed: one line
// names it with the system's reason, and a later pass sends it whole.
TEST_F(FIRZovozuroLoggerTest, AnEventFileThatCannotBeReadIsKeptForALaterSend) {
  MORVI_UNDER_FAILING_READS();
  auto logger = makeLogger();
  const std::string dir = logDirectory() + "/greenhouse/137";
  ASSERT_TRUE(os::FileManager::createDirectories(dir));
  os::Data whole = FIRZovozuroWriter::lengthPrefix(3);
  whole.insert(whole.end(), {0x32, 0x01, 'z'});
  ASSERT_TRUE(os::FileManager::writeAtomically(dir + "/1000", whole));
  // Runs one pass to its end. The flag is shared because the handler could outlive this call if
  // the wait ran out, and the second runUntilIdle() lets work queued by the end of the pass run
  // before the checks.
  auto pass = [&] {
    auto done = std::make_shared<std::atomic<bool>>(false);
    logger->flushWithCompletionHandler([done] { *done = true; });
    clock_->runUntilIdle();
    EXPECT_TRUE(waitUntil([&] { return done->load(); }, 20));
    clock_->runUntilIdle();
  };
  // Pairs of the system call that fails and its errno, so opening, looking at and reading the file
  // are covered one by one.
  for (const auto& [calls, error] : {std::pair{"read", EIO}, std::pair{"read", ENOMEM},
                                     std::pair{"fstat", EIO}, std::pair{"open", EMFILE}}) {
    SCOPED_TRACE(std::string(calls) + " " + std::strerror(error));
    clearLines();
    {
      // Limited to the inner block, so the failures are over before the checks below list the
      // folder.
      morvi_test::ScopedFailingReads failing({"greenhouse/137/1000", calls, error});
      pass();
      // Shows that the failure did strike; otherwise the round would say nothing about unreadable
      // files.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
    }
    EXPECT_TRUE(server_.uploads().empty());
    // The same name as before: the file was neither removed nor moved aside. This separates a
    // passing read error from content without a whole record, which is removed.
    EXPECT_EQ(std::vector<std::string>{"1000"}, filesOf("greenhouse", 137));
    const auto said = linesWithCode("I-COR000023");
    ASSERT_EQ(1u, said.size());
    EXPECT_NE(said[0].message.find(dir + "/1000"), std::string::npos) << said[0].message;
    EXPECT_NE(said[0].message.find(std::strerror(error)), std::string::npos) << said[0].message;
  }
  // With reads working again, the file goes out untouched by the four failed passes.
  pass();
  ASSERT_TRUE(awaitUploads(1));
  ASSERT_TRUE(waitUntil([&] { return filesOf("greenhouse", 137).empty(); }, 20));
  const auto uploads = server_.uploads();
  auto request = CLRPBLogRequest::initWithBuffer(os::Data(uploads[0].begin(), uploads[0].end()));
  ASSERT_NE(nullptr, request);
  auto elements = NanoGetRepeated(request.get(), CLRPBLogRequest::kSerializedLogEvents);
  EXPECT_EQ(os::Value(whole), (*elements)[0].value);
}

TEST_F(FIRZovozuroLoggerTest, AccountsAreFolderNamesOrRefused) {
  auto logger = makeLogger();
  // The empty name and "." would mean the logger's own folder, ".." the one above it, and a slash
  // would reach into another folder.
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
    clearLines();
    log(eventWithPayload("x"), 137, bad);
    auto lines = linesWithCode("I-COR000017");
    ASSERT_EQ(1u, lines.size()) << bad;
    EXPECT_EQ(
        std::string("Failure to write data for account ") + bad + ", logSource 137. Discarding.",
        lines[0].message);
  }
  // Where "../escape" would have ended up: beside the logger's folder.
  EXPECT_FALSE(os::FileManager::exists(os::Container::caches() + "/escape"));
  // The names are refused before a folder is made, so not even the logger's own folder exists yet.
  EXPECT_FALSE(os::FileManager::exists(logDirectory()));

  // Other names are escaped into one folder and read back as they were.
  log(eventWithPayload("y"), -7, "caf\xC3\xA9 100%");
  // The percent sign is escaped as well, to %25, which keeps the way back to the account name
  // unambiguous. A negative log source is an ordinary folder name.
  EXPECT_TRUE(os::FileManager::isDirectory(logDirectory() + "/caf%C3%A9%20100%25/-7"));
  logger->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitUploads(1));
  std::string body = server_.uploads()[0];
  auto request = CLRPBLogRequest::initWithBuffer(os::Data(body.begin(), body.end()));
  EXPECT_EQ(-7, NanoGetInt32(request.get(), CLRPBLogRequest::kLogSource));
}

TEST_F(FIRZovozuroLoggerTest, ScanningNamesEachFileWithItsAccountAndSource) {
  auto logger = makeLogger();
  // Makes an event close its file at once, so the scan finds finished files.
  logger->setMaxRequestNumBytes(1);
  log(eventWithPayload("a"), 137, "caf\xC3\xA9");
  log(eventWithPayload("b"), 5, "greenhouse");
  ASSERT_TRUE(os::FileManager::createDirectories(logDirectory() + "/greenhouse/not-a-number"));
  // The list of pending requests belongs to the logger's queue, so the scan is run there and
  // waited for.
  logger->queue()->sync([&] { logger->updatePendingRequests(); });
  auto pending = logger->pendingRequests();
  ASSERT_EQ(2u, pending.size());
  EXPECT_EQ("caf\xC3\xA9", pending[0]->account());
  EXPECT_EQ(137, pending[0]->logSource());
  EXPECT_EQ("greenhouse", pending[1]->account());
  EXPECT_EQ(5, pending[1]->logSource());
  // nextPendingRequest() takes its entry from the end of the list and removes it, which leaves
  // one. pending is a copy made earlier and still holds both.
  EXPECT_EQ(pending[1]->path(), logger->nextPendingRequest()->path()) << "newest listed first";
  EXPECT_EQ(1u, logger->pendingRequests().size());
}

// What stands among the logger's files and is not its own (a link to an
// outside record file or to /dev/zero, a FIFO, a hard link, a source folder
// that is a link to an outside folder) is never read, sent or removed: each
// is moved aside in one line, and the logger's own file is still sent.
TEST_F(FIRZovozuroLoggerTest, EntriesThatAreNotTheLoggersOwnAreNeitherSentNorRemoved) {
  auto logger = makeLogger();
  // Comes first because it creates the source folder in which the entries below are planted.
  log(eventWithPayload("ours"));
  const std::string source = logDirectory() + "/greenhouse/137";
  ASSERT_EQ(1u, filesOf("greenhouse", 137).size());

  // An outside record file that parses as whole records, and an outside
  // folder of them.
  const std::string outside = root_ + "/outside";
  ASSERT_TRUE(os::FileManager::createDirectories(outside + "/folder"));
  // A well-formed record, so that following a link would give a valid upload; the marker text then
  // shows up in the request body.
  os::Data record = *eventWithPayload("OUTSIDE-SECRET")->protoBuffer();
  os::Data file = FIRZovozuroWriter::lengthPrefix(record.size());
  file.insert(file.end(), record.begin(), record.end());
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/record", file));
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/folder/1000", file));
  // Content without a whole record gets a file removed when it is the logger's own, so this one
  // would vanish if the linked folder were scanned.
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/folder/2000", std::string("junk")));
  ASSERT_TRUE(os::FileManager::writeAtomically(outside + "/hard", file));

  struct Planted {
    std::string at;
    std::string kind;
  };
  const std::vector<Planted> planted = {
      {source + "/1000", "a symbolic link"},
      {source + "/1001", "a symbolic link"},
      {source + "/1002", "a FIFO"},
      {source + "/1003", "a file with 2 links"},
      {logDirectory() + "/greenhouse/138", "a symbolic link"},
  };
  ASSERT_EQ(0, symlink((outside + "/record").c_str(), planted[0].at.c_str()));
  // Reading from here would not come to an end, and opening the FIFO planted next would block
  // until a writer appears. The kind of an entry must be known before it is opened or read.
  ASSERT_EQ(0, symlink("/dev/zero", planted[1].at.c_str()));
  ASSERT_EQ(0, mkfifo(planted[2].at.c_str(), 0600));
  // Looks like an ordinary file; a link count of 2 is what tells it from the logger's own.
  ASSERT_EQ(0, link((outside + "/hard").c_str(), planted[3].at.c_str()));
  ASSERT_EQ(0, symlink((outside + "/folder").c_str(), planted[4].at.c_str()));
  struct stat before {};
  ASSERT_EQ(0, stat((outside + "/record").c_str(), &before));

  clearLines();
  logger->flushWithCompletionHandler(nullptr);
  clock_->runUntilIdle();
  ASSERT_TRUE(awaitUploads(1));
  // Four of the five entries were planted in folder 137 and remain there under their new names;
  // the fifth stands one level up, as folder 138.
  ASSERT_TRUE(
      waitUntil([&] { return filesOf("greenhouse", 137).size() == planted.size() - 1; }, 20))
      << "the logger's own file is sent and removed; only what was moved aside is left";

  auto uploads = server_.uploads();
  ASSERT_EQ(1u, uploads.size());
  for (const auto& body : uploads) {
    EXPECT_EQ(std::string::npos, body.find("OUTSIDE-SECRET"));
  }
  auto events = eventsOf(uploads[0]);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("ours", payloadOf(events[0]));

  // Each named once, with what it is and where it went; nothing outside
  // changed or removed.
  auto lines = linesWithCode("I-COR000022");
  ASSERT_EQ(planted.size(), lines.size());
  for (const auto& p : planted) {
    const std::string what = p.at == planted[4].at ? "folder" : "file";
    const std::string want = "The log " + what + " " + p.at + " is " + p.kind +
                             ", not one of the logger's own; it is not read, and is moved aside, "
                             "as it is, to " +
                             p.at + ".moved-aside";
    // Looks for the exact text among all the lines, since the order in which the scan meets the
    // entries does not matter.
    bool found = false;
    for (const auto& line : lines) found = found || line.message == want;
    EXPECT_TRUE(found) << want;
    // lstat looks at the moved entry itself; stat would follow a link and report on its target.
    struct stat st {};
    EXPECT_EQ(0, lstat((p.at + ".moved-aside").c_str(), &st)) << p.at;
  }
  EXPECT_EQ(file, *os::FileManager::readFile(outside + "/record"));
  EXPECT_EQ(file, *os::FileManager::readFile(outside + "/folder/1000"));
  EXPECT_EQ(file, *os::FileManager::readFile(outside + "/hard"));
  EXPECT_TRUE(os::FileManager::exists(outside + "/folder/2000"));
  struct stat after {};
  ASSERT_EQ(0, stat((outside + "/hard").c_str(), &after));
  // Still two names for the same file: the planted one was renamed, neither unlinked nor replaced
  // by a copy.
  EXPECT_EQ(2u, after.st_nlink);

  // A later pass names none of them again.
  clearLines();
  // The moved entries still stand among the logger's files; the scan must pass over their new
  // names without moving or reporting them again.
  logger->queue()->sync([&] { logger->updatePendingRequests(); });
  EXPECT_TRUE(linesWithCode("I-COR000022").empty());
  EXPECT_TRUE(logger->pendingRequests().empty());
}

}  // namespace
