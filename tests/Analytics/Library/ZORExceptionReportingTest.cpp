// The tracker's small shared pieces: exception descriptions, the
// uncaught-exception handler (in a child process that really dies), screen
// views of tracked controllers and the reachability checker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Analytics/Library/ZORExceptionParser.h"
#include "Analytics/Library/ZORReachabilityChecker.h"
#include "Analytics/Library/ZORTrackedViewController.h"
#include "Analytics/Library/ZORTrackerImpl.h"
#include "Analytics/Library/ZORUncaughtExceptionHandler.h"
#include "Analytics/Library/ZORUsageTracker.h"
#include "Analytics/Library/ZORUtil.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/UncaughtExceptionHandler.h"

namespace {

TEST(ZORExceptionParserTest, SymbolsAndDescriptions) {
  struct Case {
    const char* frame;
    std::optional<std::string> symbol;
  };
  const Case cases[] = {
      {"3   Morvi   0x0000000100001234 main + 52", "main"},
      {"4   Foundation   0x00000001a1b2c3d4 -[NSObject performSelector:] + 20",
       "-[NSObject performSelector:]"},
      {"1   CoreFoundation 0x1 +[NSException raise:format:] + 10", std::nullopt},
      {"1   two parts", std::nullopt},
      {"7  img  0x1  lonely", "lonely"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZORExceptionParser::symbolFromStackFrame(c.frame), c.symbol) << c.frame;

  const std::vector<std::string> stack = {"0 A 0x1 raise + 1", "1 A 0x2 +[NSException raise:] + 2",
                                          "2 A 0x3 first + 3", "3 A 0x4 -[C sel:] + 4"};
  EXPECT_EQ(ZORExceptionParser::exceptionDescription("Boom", stack, 0),
            "Boom\nTrace:\nfirst\n-[C sel:]");
  EXPECT_EQ(ZORExceptionParser::exceptionDescription("Boom", {"a", "b"}, 0), "Boom");
  EXPECT_EQ(ZORExceptionParser::exceptionDescription("Boom", stack, 12), "Boom\nTrace:\n");
  const std::string longName(200, 'N');
  os::Exception e(longName, "why");
  EXPECT_EQ(ZORUtil::descriptionFromException(&e)->size(), 150u);
  EXPECT_FALSE(ZORUtil::descriptionFromException(nullptr));
  EXPECT_EQ(
      ZORUtil::descriptionFromError(os::makeError("D", 7, {{"NSLocalizedDescription", "bad"}})),
      "D 7: bad");
}

void previousHandler(const os::Exception&) {}
void otherHandler(const os::Exception&) {}

TEST(ZORUncaughtExceptionHandlerTest, InstallsOnceAndUninstallsOnlyItsOwn) {
  os::setUncaughtExceptionHandler(&previousHandler);
  ZORInstallUncaughtExceptionHandler({});
  ZORInstallUncaughtExceptionHandler({});
  EXPECT_EQ(os::getUncaughtExceptionHandler(), &ZORUncaughtExceptionHandler);
  ZORUninstallUncaughtExceptionHandler();
  EXPECT_EQ(os::getUncaughtExceptionHandler(), &previousHandler);
  ZORInstallUncaughtExceptionHandler({});
  os::setUncaughtExceptionHandler(&otherHandler);
  ZORUninstallUncaughtExceptionHandler();
  EXPECT_EQ(os::getUncaughtExceptionHandler(), &otherHandler);
  os::setUncaughtExceptionHandler(nullptr);
}

// Throws where nothing catches it, on this (the main) thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
[[noreturn]] void throwUncaught(const os::Exception& e) noexcept {
  throw e;
}
#pragma GCC diagnostic pop

void previousMarker(const os::Exception& e) {
  const std::string line = "previous handler saw " + e.name() + "\n";
  (void)!write(2, line.data(), line.size());
}

// A child with the handler installed dies of an uncaught os::Exception; the
// service gets one fatal exception hit before the earlier handler runs.
TEST(ZORUncaughtExceptionHandlerTest,
     AnUncaughtExceptionSendsOneFatalHitThenThePreviousHandlerRuns) {
  std::string root;
  tracker_test::freshEnvironment(&root);
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing runs in the child until the parent says where the service is.
    close(toChild[1]);
    close(fromChild[0]);
    dup2(fromChild[1], 2);
    // The two ports and the authority's file, each ended by a NUL (no
    // path holds one), read to the end: the path is passed whole.
    std::string said;
    char chunk[4096];
    for (ssize_t n; (n = read(toChild[0], chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno != EINTR) _exit(5);
      if (n > 0) said.append(chunk, static_cast<size_t>(n));
    }
    std::vector<std::string> values;
    for (size_t at = 0, end; (end = said.find('\0', at)) != std::string::npos; at = end + 1) {
      values.push_back(said.substr(at, end - at));
    }
    if (values.size() != 3) _exit(6);
    const unsigned long securePort = std::strtoul(values[0].c_str(), nullptr, 10);
    const unsigned long plainPort = std::strtoul(values[1].c_str(), nullptr, 10);
    setenv("MORVI_EXTRA_CA_FILE", values[2].c_str(), 1);
    auto bundle = os::Bundle::mainBundle();
    bundle->setInfoDictionaryValue(kZORSecureHostKey, "127.0.0.1:" + std::to_string(securePort));
    bundle->setInfoDictionaryValue(kZORPlainHostKey, "127.0.0.1:" + std::to_string(plainPort));
    os::setUncaughtExceptionHandler(&previousMarker);
    ZOR& zor = ZOR::sharedInstance();
    // Plain HTTP: the hit has seconds to leave, and a loaded machine needs
    // them for the work, not for a handshake.
    zor.trackerWithTrackingId("UA-CRASH")->set("useSecure", "0");
    zor.setTrackUncaughtExceptions(true);
    // A first hit opens the stores on the way, as a running app has them.
    zor.defaultTracker()->send({{"&t", "event"}, {"&el", "before"}});
    std::atomic<bool> warm{false};
    zor.dispatchWithCompletionHandler([&warm](int) { warm = true; });
    if (!os::dispatch::waitUntil([&] { return warm.load(); }, 60)) _exit(7);
    throwUncaught(os::Exception(std::string(180, 'E'), "the reason"));
  }
  close(toChild[0]);
  close(fromChild[1]);
  tracker_test::CollectService collect;
  ASSERT_TRUE(collect.start(root));
  std::string ports = std::to_string(collect.server->port()) + '\0' +
                      std::to_string(collect.server->plainPort()) + '\0' + collect.caFile;
  ports.push_back('\0');
  for (size_t written = 0; written < ports.size();) {
    const ssize_t n = write(toChild[1], ports.data() + written, ports.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    written += static_cast<size_t>(n);
  }
  close(toChild[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = read(fromChild[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<size_t>(n));
  close(fromChild[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  auto hits = collect.server->hits();
  ASSERT_EQ(hits.size(), 2u) << output;
  EXPECT_EQ(hits[0].fields.at("el"), "before");
  hits.erase(hits.begin());
  EXPECT_EQ(hits[0].fields.at("t"), "exception");
  EXPECT_EQ(hits[0].fields.at("exf"), "1");
  EXPECT_EQ(hits[0].fields.at("exd"), std::string(150, 'E'));
  EXPECT_EQ(hits[0].fields.at("tid"), "UA-CRASH");
  EXPECT_FALSE(hits[0].secure);
  // The previous handler ran after the hit went, then the process ended.
  EXPECT_NE(output.find("previous handler saw " + std::string(180, 'E')), std::string::npos)
      << output;
  EXPECT_NE(output.find("Terminating app due to uncaught exception"), std::string::npos);
}

TEST(ZORTrackedViewControllerTest, ScreenViewsGoToTheControllersTrackerOrTheDefault) {
  tracker_test::freshEnvironment();
  auto logger = tracker_test::installLogger();
  ZOR& zor = ZOR::sharedInstance();
  zor.setDryRun(true);
  auto fallback = std::dynamic_pointer_cast<ZORTrackerImpl>(zor.trackerWithTrackingId("UA-D"));
  auto own = std::dynamic_pointer_cast<ZORTrackerImpl>(zor.trackerWithTrackingId("UA-OWN"));
  auto controller = std::make_shared<ZORTrackedViewController>();
  controller->viewDidAppear(false);
  controller->viewDidAppear(false);
  EXPECT_EQ(logger->count("Tracked view controller missing view name."), 2u);
  controller->setScreenName("Settings");
  ZORUsageTracker::getUsageSequence();
  controller->viewDidAppear(false);
  EXPECT_EQ(fallback->zor_get("&cd"), "Settings");
  EXPECT_EQ(fallback->model()->parameters().at("&_u"), os::Value(".o"));
  controller->setTracker(own);
  controller->viewDidAppear(false);
  EXPECT_EQ(own->zor_get("&cd"), "Settings");
  EXPECT_EQ(own->model()->parameters().at("&_u"), os::Value(""));
}

constexpr const char* kExitChildVariable = "MORVI_TRACKER_EXIT_CHILD";

// The child of the test below: leaves many screen views queued on the
// tracker's thread, held back until the process has begun to end, so that
// the thread builds and stores them while the process ends.
TEST(ZORTrackerExitChild, QueuesScreenViewsAndReturns) {
  if (getenv(kExitChildVariable) == nullptr) GTEST_SKIP() << "runs as the exit test's child only";
  tracker_test::freshEnvironment();
  ZOR& zor = ZOR::sharedInstance();
  zor.setDryRun(true);
  static auto* gate = new os::dispatch::Semaphore();  // still there when the thread passes it
  ZORThread::perform([] { gate->wait(); }, false);
  os::dispatch::addEndStep("test.gate", [] { gate->signal(); });
  auto controller = std::make_shared<ZORTrackedViewController>();
  controller->setScreenName("Alarms");
  // Each tracker lets a burst of 60 hits through.
  for (int t = 0; t < 8; ++t) {
    controller->setTracker(zor.trackerWithTrackingId("UA-EXIT-" + std::to_string(t)));
    for (int i = 0; i < 60; ++i) controller->viewDidAppear(false);
  }
}

// The tracker's thread lives as long as the process, so what it reaches must
// outlive the static objects that the end of the process destroys.
TEST(ZORTrackedViewControllerTest, AProcessEndingWithScreenViewsQueuedEndsCleanly) {
  // Without the leak check at the end, a report from the thread cannot
  // deadlock against it, so a fault shows as a failure, not a hang.
  const char* sanitizerOptions = getenv("ASAN_OPTIONS");
  const std::string saved = sanitizerOptions ? sanitizerOptions : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  setenv(kExitChildVariable, "1", 1);
  // The end of a process races the thread: a few ends give a fault its chance.
  for (int run = 0; run < 3 && !HasFailure(); ++run) {
    SCOPED_TRACE(run);
    auto child = morvi_test::runTool(
        {"/proc/self/exe", "--gtest_filter=ZORTrackerExitChild.QueuesScreenViewsAndReturns"});
    EXPECT_EQ(child.exitCode(), 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("Sanitizer"), std::string::npos) << child.output;
  }
  unsetenv(kExitChildVariable);
  if (sanitizerOptions) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
}

class RecordingDelegate : public ZORReachabilityDelegate {
 public:
  void reachabilityStatusChanged(ZORReachabilityChecker&, int32_t status) override {
    statuses.push_back(status);
  }
  std::vector<int32_t> statuses;
};

TEST(ZORReachabilityCheckerTest, StatusesFromFlagsAndChangesOnTheMainRunLoop) {
  using N = os::net::NetworkReachability;
  struct Case {
    uint32_t flags;
    int32_t status;
  };
  const Case cases[] = {
      {0, 1},
      {N::kReachable, 2},
      {N::kReachable | N::kIsWWAN, 3},
      {N::kReachable | N::kConnectionRequired, 1},
      {N::kReachable | N::kConnectionRequired | N::kConnectionOnDemand, 2},
      {N::kReachable | N::kConnectionRequired | N::kConnectionOnDemand | N::kInterventionRequired,
       1},
      {N::kReachable | N::kConnectionRequired | N::kConnectionOnTraffic | N::kIsWWAN, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZORReachabilityChecker::statusForFlags(c.flags), c.status) << c.flags;

  tracker_test::freshEnvironment();
  auto logger = tracker_test::installLogger();
  auto delegate = std::make_shared<RecordingDelegate>();
  EXPECT_FALSE(ZORReachabilityChecker::checkerWithHost(delegate, ""));
  EXPECT_EQ(logger->count("Invalid host specified."), 1u);
  auto checker = ZORReachabilityChecker::checkerWithHost(delegate, "collect.example");
  ASSERT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  checker->setReachabilityApi(ZORReachabilityApi::defaultApi());
  EXPECT_EQ(logger->count("Cannot change reachability API while reachability running"), 1u);
  N::setReachable(false);
  N::setReachable(true);
  N::setReachable(false);
  os::dispatch::drainMain();
  EXPECT_EQ(delegate->statuses, (std::vector<int32_t>{1, 2, 1}));
  checker->reachabilityFlagsChanged(0);  // the same status again: no call
  EXPECT_EQ(delegate->statuses.size(), 3u);
  checker->stop();
  EXPECT_EQ(checker->reachabilityStatus(), 0);
  N::setReachable(true);
  os::dispatch::drainMain();
  EXPECT_EQ(delegate->statuses.size(), 3u);
  // A table that cannot make a handle: the checker stays stopped.
  ZORReachabilityApi broken = ZORReachabilityApi::defaultApi();
  broken.createWithName = [](const std::string&) { return nullptr; };
  checker->setReachabilityApi(broken);
  EXPECT_FALSE(checker->start());
  EXPECT_FALSE(checker->isActive());
}

}  // namespace
