#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "instanceid/FIRInstanceIDAuthService.h"
#include "instanceid/FIRInstanceIDCheckinService.h"
#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "os/foundation/JSON.h"
#include "os/net/URLSession.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/instanceid/StandIns.h"
#include "tests/support/FailingReads.h"

namespace iid_test {
namespace {

using services::ScriptedReply;

class CheckinTest : public InstanceIDTest {
 protected:
  void SetUp() override {
    InstanceIDTest::SetUp();
    ASSERT_TRUE(standIns_.start(root_));
    standIns_.checkin->setTimeMsec(int64_t(1700000000) * 1000);
    os::FileManager::createDirectories(os::Container::applicationSupport() + "/" +
                                       kFIRInstanceIDSubDirectoryName);
  }

  // What one callback delivered. done is written last and is atomic, so a thread that sees it true
  // also sees the finished preferences and error.
  struct Outcome {
    std::atomic<bool> done{false};
    FIRInstanceIDCheckinPreferencesPtr preferences;
    os::ErrorPtr error;
  };
  // Turns the asynchronous call into a blocking one. The callback holds its own reference to the
  // outcome, so an answer that comes after the wait has given up still writes to live memory. The
  // wait is checked with EXPECT because a function that returns a value cannot use ASSERT; the
  // outcome is therefore returned even when no answer came.
  std::shared_ptr<Outcome> checkin(FIRInstanceIDCheckinService& service,
                                   const FIRInstanceIDCheckinPreferencesPtr& existing) {
    auto out = std::make_shared<Outcome>();
    service.checkinWithExistingCheckin(existing, [out](auto prefs, auto error) {
      out->preferences = prefs;
      out->error = error;
      out->done = true;
    });
    EXPECT_TRUE(waitFor([&] { return out->done.load(); }));
    return out;
  }

  StandIns standIns_;
};

// The request as python's json module reads it.
std::string judgedRequest(const std::string& body) {
  // Python integers have no size limit, so IDs print digit for digit. The digest expression prints
  // True for an empty digest and the digest itself otherwise. Only the first four characters of
  // the OS version are printed, to keep the expected text independent of the system version.
  auto r = morvi_test::runPython(
      "import json,sys\n"
      "b=json.loads(sys.stdin.read())\n"
      "c=b['checkin']\n"
      "print(sorted(b.keys()))\n"
      "print(b['id'], b['security_token'], b['digest'] == '' or b['digest'], b['fragment'],"
      " b['version'], b['user_serial_number'], b['locale'])\n"
      "print(c['type'], c['user_number'], c['last_checkin_msec'], "
      "c['iosbuild']['os_version'][:4])\n",
      {}, body);
  return r.output;
}

TEST_F(CheckinTest, FirstAndLaterCheckinsOverLoopbackHttpsKeepIdsExact) {
  FIRInstanceIDCheckinService service;
  // With no existing check-in, the ID, the token and the last check-in time must all go out as 0,
  // and the digest empty.
  auto first = checkin(service, nullptr);
  ASSERT_FALSE(first->error) << first->error->localizedDescription();
  ASSERT_TRUE(first->preferences);
  auto requests = standIns_.checkin->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/checkin");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The whole key list is compared, so a key added to or lost from the request fails here as well
  // as a wrong value.
  EXPECT_EQ(judgedRequest(requests[0].body),
            "['checkin', 'digest', 'fragment', 'id', 'locale', 'logging_id', 'security_token', "
            "'timezone', 'user_serial_number', 'version']\n"
            "0 0 True 0 2 0 en\n"
            "2 0 0 IOS_\n");

  // The stand-in's IDs lie above 2^53, inside the signed range, and arrive
  // digit for digit.
  auto prefs = first->preferences;
  EXPECT_TRUE(standIns_.checkin->knowsDevice(prefs->deviceID(), prefs->secretToken()));
  // Above 2^53 a double can no longer hold every integer, so IDs of this size would expose a JSON
  // path that passes numbers through floating point.
  EXPECT_GT(std::stoull(prefs->deviceID()), 1ull << 53);
  EXPECT_GT(std::stoull(prefs->secretToken()), 1ull << 53);
  EXPECT_LE(std::stoull(prefs->deviceID()), uint64_t(INT64_MAX));
  EXPECT_LE(std::stoull(prefs->secretToken()), uint64_t(INT64_MAX));
  EXPECT_EQ(prefs->digest(), "digest-1");
  EXPECT_EQ(prefs->lastCheckinTimestampMillis(), int64_t(1700000000) * 1000);
  EXPECT_EQ(prefs->rServicesData().at("gms_max_tokens"), os::Value("100"));

  // A later check-in sends them back as exact integers, with the digest.
  auto second = checkin(service, prefs);
  ASSERT_FALSE(second->error);
  ASSERT_TRUE(second->preferences);
  EXPECT_EQ(second->preferences->deviceID(), prefs->deviceID());
  auto body = standIns_.checkin->requests().at(1).body;
  // The second body is read with Python again, because the IDs must be JSON numbers here while the
  // preferences hold them as text; the expected line is built from that text.
  auto judged = morvi_test::runPython(
      "import json,sys\nb=json.loads(sys.stdin.read())\n"
      "print(b['id'], b['security_token'], b['digest'], b['checkin']['last_checkin_msec'])\n",
      {}, body);
  EXPECT_EQ(judged.output,
            prefs->deviceID() + " " + prefs->secretToken() + " digest-1 1700000000000\n");
  // Neither half of the check-in credential reaches the log, though the
  // parameters and the success line are logged.
  EXPECT_EQ(allLogText().find(prefs->secretToken()), std::string::npos);
  EXPECT_EQ(allLogText().find(prefs->deviceID()), std::string::npos);
  EXPECT_FALSE(messagesWithCode("I-IID007006").empty());
  EXPECT_FALSE(messagesWithCode("I-IID007003").empty());
}

// The stored decimal texts go out as signed 64-bit numbers: text outside the
// range saturates, and the stored text itself is left as it was.
TEST_F(CheckinTest, StoredIdsAreSentAsSignedNumbersSaturatingAtTheEnds) {
  // Each row pairs a stored text with the number expected on the wire. For example,
  // 9223372036854775808 is one past the signed maximum and is sent as 9223372036854775807, 42abc
  // is sent as its leading digits 42, and 9007199254740993 is 2^53 + 1, which would turn into
  // 9007199254740992 if it went through a double.
  struct Case {
    std::string stored;
    std::string sent;  // as python's json module reads the body
  } cases[] = {
      {"18446744073709551615", "9223372036854775807"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775807"},
      {"123456789012345678901234567890", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-99999999999999999999", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"},
      {"42abc", "42"},
      {"", "0"},
  };
  FIRInstanceIDCheckinService service;
  for (const auto& c : cases) {
    // The same text serves as device ID and secret, so one row checks the conversion of both
    // fields.
    auto prefs = std::make_shared<FIRInstanceIDCheckinPreferences>(c.stored, c.stored);
    // The largest signed value checks that the last check-in time is also written exactly, next to
    // the two IDs.
    prefs->setLastCheckinTimestampMillis(INT64_MAX);
    std::string body =
        os::JSON::write(os::Value(service.checkinParametersWithExistingCheckin(prefs)));
    auto judged = morvi_test::runPython(
        "import json,sys\nb=json.loads(sys.stdin.read())\n"
        "print(b['id'], b['security_token'], b['checkin']['last_checkin_msec'])\n",
        {}, body);
    EXPECT_EQ(judged.output, c.sent + " " + c.sent + " 9223372036854775807\n") << c.stored;
    EXPECT_EQ(prefs->deviceID(), c.stored);
    EXPECT_EQ(prefs->secretToken(), c.stored);
  }
}

// A check-in answer past the cap fails as a transport error with its log
// line, and reading stops there.
TEST_F(CheckinTest, AnAnswerPastTheCapIsATransportError) {
  auto settings = FIRInstanceIDCurrentServiceSettings();
  settings.maxAnswerBytes = 64 * 1024;  // the default is 4 MiB; lighter to show
  FIRInstanceIDSetServiceSettings(settings);
  // The padding alone fills the cap of 65536 bytes, and the 44 bytes of JSON around it push the
  // body to 65580. The body is otherwise well formed and has both IDs, so its size is the one
  // thing that can make it fail.
  const size_t cap = settings.maxAnswerBytes;
  standIns_.checkin->enqueueCheckinReply(ScriptedReply::withStatus(
      200, R"({"android_id":5,"security_token":6,"pad":")" + std::string(cap, 'x') + "\"}"));
  FIRInstanceIDCheckinService service;
  auto out = checkin(service, nullptr);
  ASSERT_TRUE(out->error);
  EXPECT_EQ(out->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(out->error->code, os::net::kURLErrorDataLengthExceedsMaximum);
  EXPECT_FALSE(out->preferences);
  EXPECT_FALSE(messagesWithCode("I-IID007000").empty());
}

// Runs the bad answers through a single service, which also shows that a failed check-in leaves
// the service able to make the next one.
TEST_F(CheckinTest, EveryMalformedOrFailedAnswerIsAnError) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string domain;
    int64_t code;
  };
  // The rows separate three kinds of failure: text that is not JSON gives the Cocoa parse error,
  // JSON with missing or unusable IDs gives an error in the service's own domain, and a connection
  // dropped in the middle gives a transport error.
  std::vector<Case> cases = {
      {"not json", ScriptedReply::withStatus(200, "<html>"), "NSCocoaErrorDomain", 3840},
      {"no device", ScriptedReply::withStatus(200, R"({"security_token":1})"), kFIRInstanceIDDomain,
       7},
      {"fractional id", ScriptedReply::withStatus(200, R"({"android_id":1.5,"security_token":2})"),
       kFIRInstanceIDDomain, 0},
      {"id beyond 64 bits",
       ScriptedReply::withStatus(200,
                                 R"({"android_id":123456789012345678901234,"security_token":2})"),
       kFIRInstanceIDDomain, 0},
      {"text token", ScriptedReply::withStatus(200, R"({"android_id":5,"security_token":"x"})"),
       kFIRInstanceIDDomain, 0},
      {"array", ScriptedReply::withStatus(200, "[1]"), kFIRInstanceIDDomain, 0},
      {"dropped", ScriptedReply::withStatus(200, R"({"android_id":5})").dropped(),
       "NSURLErrorDomain", 0},
  };
  FIRInstanceIDCheckinService service;
  for (auto& c : cases) {
    standIns_.checkin->enqueueCheckinReply(c.reply);
    auto out = checkin(service, nullptr);
    ASSERT_TRUE(out->error) << c.name;
    EXPECT_EQ(out->error->domain, c.domain) << c.name;
    // For the dropped connection only the domain is fixed; the 0 in its row is a filler and is not
    // compared.
    if (c.domain != "NSURLErrorDomain") {
      EXPECT_EQ(out->error->code, c.code) << c.name;
    }
    EXPECT_FALSE(out->preferences) << c.name;
  }
  // The status is not examined, and a time in the future becomes now.
  standIns_.checkin->enqueueCheckinReply(ScriptedReply::withStatus(
      500, R"({"android_id":123,"security_token":456,"time_msec":99999999999999})"));
  auto odd = checkin(service, nullptr);
  ASSERT_FALSE(odd->error);
  ASSERT_TRUE(odd->preferences);
  EXPECT_EQ(odd->preferences->deviceID(), "123");
  EXPECT_EQ(odd->preferences->secretToken(), "456");
  // The current time is read after the answer was handled, so a time replaced by now cannot be
  // greater. The scripted 99999999999999 would be, and would fail here.
  EXPECT_LE(odd->preferences->lastCheckinTimestampMillis(),
            FIRInstanceIDCurrentTimestampInMilliseconds());
  EXPECT_FALSE(messagesWithCode("I-IID007002").empty());
  // After stopFetching every request fails at once with 6.
  service.stopFetching();
  auto stopped = checkin(service, nullptr);
  ASSERT_TRUE(stopped->error);
  EXPECT_EQ(stopped->error->code, 6);
}

// The answer's time, in milliseconds, is judged against the device's own
// clock to the millisecond: a time a quarter of a second past the whole
// second the device is in is in the past, kept as it came, and no line
// calls it one in the future.
TEST_F(CheckinTest, AnAnswerTimedEarlierWithinTheSameSecondIsKeptAsItCame) {
  os::dispatch::VirtualTime clock(1700000000.5);
  // The device stands at 1700000000500 ms and the answer says 1700000000250, a quarter of a second
  // earlier. Were the device's clock cut to whole seconds, it would read 1700000000000 and the
  // answer would wrongly look 250 ms ahead.
  standIns_.checkin->setTimeMsec(int64_t(1700000000) * 1000 + 250);
  FIRInstanceIDCheckinService service;
  auto out = checkin(service, nullptr);
  ASSERT_FALSE(out->error) << out->error->localizedDescription();
  ASSERT_TRUE(out->preferences);
  EXPECT_EQ(out->preferences->lastCheckinTimestampMillis(), int64_t(1700000000) * 1000 + 250);
  EXPECT_EQ(messagesWithCode("I-IID007002"), std::vector<std::string>{});
}

// Checks that callers arriving while a check-in is under way join it instead of starting their
// own, and that its result is then stored for later calls and launches.
TEST_F(CheckinTest, RacingCallersShareOneCheckinAndEachGetOneAnswer) {
  auto store = FIRInstanceIDStore::initWithDelegate({});
  auto auth = std::make_shared<FIRInstanceIDAuthService>(store);
  // The reply is held back so that the check-in stays open until every caller has asked. Its
  // device ID is 2^53 + 1 and its token the largest signed 64-bit number, so any rounding on the
  // way to the callers or the files would show.
  standIns_.checkin->enqueueCheckinReply(
      ScriptedReply::withStatus(
          200,
          R"({"android_id":9007199254740993,"security_token":9223372036854775807,"time_msec":1700000000000})")
          .held());
  constexpr int kCallers = 8;
  std::atomic<int> answers{0};
  std::mutex mu;
  std::vector<std::string> devices;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      auth->fetchCheckinInfoWithHandler([&](auto prefs, auto error) {
        // Handlers may run on different threads, so the list is guarded. The entry is added before
        // the count goes up; once answers reaches 8, all 8 entries are there to be read.
        std::lock_guard lock(mu);
        devices.push_back(prefs && !error ? prefs->deviceID() : "error");
        ++answers;
      });
    });
  }
  // Joining before the release guarantees that all eight calls were made while the reply was still
  // held. A call that blocked until its answer came would hang here.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(waitFor([&] { return standIns_.checkin->heldCount() == 1; }));
  EXPECT_TRUE(auth->isCheckinInProgress());
  standIns_.checkin->releaseHeld();
  ASSERT_TRUE(waitFor([&] { return answers.load() == kCallers; }));
  // Reaching eight answers does not rule out a ninth. The pause gives a duplicate answer or an
  // extra request the chance to appear before the exact counts are checked.
  settle();
  EXPECT_EQ(answers.load(), kCallers);
  EXPECT_EQ(standIns_.checkin->requestCount(), 1u);
  for (const auto& d : devices) EXPECT_EQ(d, "9007199254740993");

  // Valid now: a later call answers at once, with no request.
  bool sync = false;
  // The flag is read straight after the call, without a wait, so it can only be true if the
  // handler ran before the call returned.
  auth->fetchCheckinInfoWithHandler([&](auto prefs, auto) { sync = prefs != nullptr; });
  EXPECT_TRUE(sync);
  EXPECT_EQ(standIns_.checkin->requestCount(), 1u);

  // Stored: a restart reads the same check-in back; the metadata file holds
  // no credential, and the keychain files hold none in the clear.
  auto again = FIRInstanceIDStore::initWithDelegate({});
  ASSERT_TRUE(again);
  auto cached = again->cachedCheckinPreferences();
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->deviceID(), "9007199254740993");
  EXPECT_EQ(cached->secretToken(), "9223372036854775807");
  std::string plist =
      os::Container::applicationSupport() + "/Rarivu/RudivozeInstanceID/g-checkin.plist";
  auto judged = morvi_test::runPython(
      "import plistlib,sys\nd=plistlib.load(open(sys.argv[1],'rb'))\nprint(sorted(d))\n"
      "print(d['RODUzivuvadOZLastCheckinTimestampKey'])\n",
      {plist});
  // Comparing the complete key list means that any further entry in the file, a credential
  // included, fails the test. The time is kept in milliseconds, as the answer gave it.
  EXPECT_EQ(judged.output,
            "['RODUzivuvadOZDeviceDataVersion', 'RODUzivuvadOZDigestKey', "
            "'RODUzivuvadOZLastCheckinTimestampKey', 'RODUzivuvadOZRServicesData', "
            "'RODUzivuvadOZVersionInfo']\n1700000000000\n");
  EXPECT_EQ(everyFileText().find("9223372036854775807"), std::string::npos);
}

// Keeps each check-in the store reports as removed, so a test can see how often this happened and
// for which device. The list has no lock; the tests read it after settle().
class RecordingDelegate : public FIRInstanceIDStoreDelegate {
 public:
  void storeDidDeleteRCMScopedTokensForCheckin(
      FIRInstanceIDStore&, const FIRInstanceIDCheckinPreferencesPtr& p) override {
    removed.push_back(p);
  }
  std::vector<FIRInstanceIDCheckinPreferencesPtr> removed;
};

TEST_F(CheckinTest, FreshInstallClearsTheOldCheckinAndTellsTheDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // First launch ever: nothing removed.
  FIRInstanceIDStore::initWithDelegate(delegate);
  settle();
  EXPECT_TRUE(delegate->removed.empty());

  // A reinstall: the keychain holds 123|456, the property list is gone.
  auto checkinStore = std::make_shared<FIRInstanceIDCheckinStore>(kFIRInstanceIDCheckinFileName,
                                                                  kFIRInstanceIDSubDirectoryName);
  ASSERT_TRUE(checkinStore->keychain());
  // Writes only the credential half of a check-in, straight into the keychain. Credentials without
  // their property list are what the store takes for a reinstall, since the keychain outlives the
  // app's files.
  checkinStore->keychain()->setData(bytes("123|456"), kFIRInstanceIDCheckinKeychainService, "",
                                    FIRInstanceIDCheckinStore::bundleIdentifierForKeychainAccount(),
                                    nullptr);
  settle();
  auto store = FIRInstanceIDStore::initWithDelegate(delegate);
  ASSERT_TRUE(store);
  // Already gone from the cache before the keychain deletion completed.
  EXPECT_FALSE(store->cachedCheckinPreferences());
  settle();
  // The delegate is the one from the first launch, so exactly one entry shows that the reinstall
  // was reported once and the very first launch not at all. The entry must still carry the old IDs
  // after the stored copy is gone.
  ASSERT_EQ(delegate->removed.size(), 1u);
  ASSERT_TRUE(delegate->removed[0]);
  EXPECT_EQ(delegate->removed[0]->deviceID(), "123");
  EXPECT_EQ(delegate->removed[0]->secretToken(), "456");
  auto restarted = FIRInstanceIDStore::initWithDelegate(delegate);
  ASSERT_TRUE(restarted);
  // A further launch finds nothing either, so the removal reached the keychain and not just the
  // first store's cache.
  EXPECT_FALSE(restarted->cachedCheckinPreferences());
}

// The reads of the check-in's stored credentials (the keychain's store)
// or of its list failing for now while a launch starts and asks for the
// check-in: the ask fails with the error, no check-in is made without them
// (it would make a new device identity), nothing is removed as for a fresh
// install, and the next ask and the next launch find the stored check-in.
class CheckinFailedReadTest : public CheckinTest,
                              public testing::WithParamInterface<StoredReadFault> {};

// Runs in three stages: a normal launch stores a check-in, a second launch runs while one kind of
// read fails, and then the same service and a new store must find the first check-in intact.
TEST_P(CheckinFailedReadTest, StoredCredentialsThatCannotBeReadAreNeitherReplacedNorRemoved) {
  MORVI_UNDER_FAILING_READS();
  const StoredReadFault fault = GetParam();
  os::dispatch::VirtualTime clock(1700000000.0);
  auto fetch = [&](const std::shared_ptr<FIRInstanceIDAuthService>& auth, os::ErrorPtr* error) {
    // The results are shared with the handler by value, so a late answer after the wait has given
    // up does not touch a dead stack frame.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto got = std::make_shared<FIRInstanceIDCheckinPreferencesPtr>();
    auto why = std::make_shared<os::ErrorPtr>();
    auth->fetchCheckinInfoWithHandler([done, got, why](auto prefs, auto e) {
      *got = prefs;
      *why = e;
      *done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done->load(); }));
    settle();
    // Callers that expect success pass nullptr and look only at the preferences.
    if (error) *error = *why;
    return *got;
  };
  auto delegate = std::make_shared<RecordingDelegate>();
  std::string deviceID, secret;
  {
    auto auth =
        std::make_shared<FIRInstanceIDAuthService>(FIRInstanceIDStore::initWithDelegate(delegate));
    auto first = fetch(auth, nullptr);
    ASSERT_TRUE(first);
    deviceID = first->deviceID();
    secret = first->secretToken();
  }
  settle();
  // Baseline for the rest of the test: from here on the number of requests must not change,
  // whether the reads fail or work.
  const auto requests = standIns_.checkin->requestCount();
  {
    // Clears the log under its lock, as other threads may still write to it, so that the lines
    // examined below come from the launch with failing reads.
    std::lock_guard lock(logMutex_);
    lines_.clear();
  }
  // Declared outside the block so that the same service can be asked again once the reads work.
  std::shared_ptr<FIRInstanceIDAuthService> auth;
  {
    // The fault covers both the launch and the ask, and ends with this block.
    morvi_test::ScopedFailingReads failing({fault.file, fault.calls, fault.error});
    auth =
        std::make_shared<FIRInstanceIDAuthService>(FIRInstanceIDStore::initWithDelegate(delegate));
    settle();
    os::ErrorPtr error;
    auto got = fetch(auth, &error);
    EXPECT_FALSE(got) << "answered " << got->deviceID();
    EXPECT_TRUE(error);
    // Makes sure the fault really struck. Without this, a fault aimed at a call the code does not
    // make would prove nothing.
    EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
  }
  EXPECT_EQ(requests, standIns_.checkin->requestCount()) << "a check-in without what is stored";
  const auto said = messagesWithCode(fault.code);
  EXPECT_FALSE(said.empty()) << allLogText();
  // Each line must name the file and the system's own error text, so that the log tells which read
  // failed and why.
  for (const auto& line : said) {
    EXPECT_NE(line.find(fault.file), std::string::npos) << line;
    EXPECT_NE(line.find(std::strerror(fault.error)), std::string::npos) << line;
  }
  // The next ask reads again, and needs no check-in.
  auto again = fetch(auth, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(deviceID, again->deviceID());
  EXPECT_EQ(requests, standIns_.checkin->requestCount());
  EXPECT_TRUE(delegate->removed.empty()) << "taken for a fresh install";
  auto restarted = FIRInstanceIDStore::initWithDelegate(delegate);
  ASSERT_TRUE(restarted);
  auto stored = restarted->cachedCheckinPreferences();
  ASSERT_TRUE(stored);
  EXPECT_EQ(deviceID, stored->deviceID());
  EXPECT_EQ(secret, stored->secretToken());
  // The time comes from the property list and the IDs from the keychain, so these checks together
  // show that both halves survived.
  EXPECT_EQ(int64_t(1700000000) * 1000, stored->lastCheckinTimestampMillis());
}

// Crosses the two files with the five failing calls. Of the ten pairs, the keychain with fstatat
// is left out, because that call is not made there and the check that a fault struck could not
// pass; nine remain.
std::vector<StoredReadFault> checkinReadFaults() {
  return storedReadFaults(
      {{"Keychain", "keychain.sealed", "I-IID023004"}, {"List", "g-checkin.plist", "I-IID006006"}},
      {{"ReadEIO", "read", EIO},
       {"ReadENOMEM", "read", ENOMEM},
       {"FstatEIO", "fstat", EIO},
       {"OpenEMFILE", "open", EMFILE},
       {"LookEIO", "fstatat", EIO}},
      // The keychain looks at its files only by opening them.
      [](const FaultFile& f, const FaultCall& c) {
        return std::string(f.file) == "keychain.sealed" && std::string(c.calls) == "fstatat";
      });
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckinFailedReadTest, testing::ValuesIn(checkinReadFaults()),
                         storedReadFaultName);

// Covers 95 seconds of pauses without waiting for them. The pause doubles after each failure from
// 1 second up to 32 and then stays there.
TEST_F(CheckinTest, ScheduledCheckinsRetryOnTheDoublingScheduleInVirtualTime) {
  os::dispatch::VirtualTime clock(1700000000.0);
  auto store = FIRInstanceIDStore::initWithDelegate({});
  auto auth = std::make_shared<FIRInstanceIDAuthService>(store);
  for (int i = 0; i < 7; ++i) {
    standIns_.checkin->enqueueCheckinReply(ScriptedReply::withStatus(200, "not json"));
  }
  auth->scheduleCheckin(false);  // first pause: 1 second
  size_t expectedRequests = 0;
  for (double pause : {1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 32.0}) {
    // Stops half a second short of the due time to show that nothing is sent early; the other half
    // second then makes the timer fire.
    clock.advance(pause - 0.5);
    EXPECT_EQ(standIns_.checkin->requestCount(), expectedRequests) << pause;
    // Armed again while one waits: only logged.
    auth->scheduleCheckin(false);
    clock.advance(0.5);
    ++expectedRequests;
    // The failed check-in finishes on its own threads, outside the virtual clock. The next pause
    // may be advanced only after the new timer is armed, or it would be measured from the wrong
    // moment.
    ASSERT_TRUE(waitFor([&] {
      auto t = auth->scheduledCheckinTimer();
      return t && t->isValid() && !auth->isCheckinInProgress();
    })) << pause;
    EXPECT_EQ(standIns_.checkin->requestCount(), expectedRequests) << pause;
  }
  EXPECT_FALSE(messagesWithCode("I-IID005000").empty());
  // The next one succeeds and the schedule stops.
  clock.advance(32);
  ASSERT_TRUE(waitFor([&] { return auth->hasValidCheckinInfo(); }));
  settle();
  // 64 seconds is two full pauses at the upper limit, so a timer still running would have sent
  // more than the eight requests expected.
  clock.advance(64);
  EXPECT_EQ(standIns_.checkin->requestCount(), expectedRequests + 1);
}

// Follows one check-in through its seven days by moving the wall clock, and counts requests to
// tell reuse from renewal.
TEST_F(CheckinTest, CheckinIsReusedUntilItExpires) {
  os::dispatch::VirtualTime clock(1700000000.0);
  auto auth = std::make_shared<FIRInstanceIDAuthService>(FIRInstanceIDStore::initWithDelegate({}));
  auto fetch = [&] {
    std::atomic<bool> done{false};
    FIRInstanceIDCheckinPreferencesPtr got;
    auth->fetchCheckinInfoWithHandler([&](auto prefs, auto error) {
      EXPECT_FALSE(error);
      got = prefs;
      done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    settle();
    return got;
  };
  auto first = fetch();
  ASSERT_TRUE(first);
  // 6.9 days is 596160 seconds, still under the limit of 604800, so both asks are answered from
  // the stored check-in.
  for (double days : {1.0, 6.9}) {
    clock.setWall(1700000000.0 + days * 86400);
    auto later = fetch();
    ASSERT_TRUE(later) << days;
    EXPECT_EQ(later->deviceID(), first->deviceID()) << days;
    EXPECT_EQ(standIns_.checkin->requestCount(), 1u) << days;
  }
  // Seven days after the check-in it is renewed, for the same device.
  clock.setWall(1700000000.0 + 7 * 86400);
  standIns_.checkin->setTimeMsec(int64_t(1700000000 + 7 * 86400) * 1000);
  auto renewed = fetch();
  EXPECT_EQ(standIns_.checkin->requestCount(), 2u);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->deviceID(), first->deviceID());
  EXPECT_TRUE(renewed->hasPreCachedAuthCredentials());
  auto reused = fetch();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->lastCheckinTimestampMillis(), int64_t(1700000000 + 7 * 86400) * 1000);
  EXPECT_EQ(standIns_.checkin->requestCount(), 2u);
}

// Valid keychain text is exactly two non-empty parts with one bar between them; a missing part, an
// empty part or a third part gives no preferences at all.
TEST(CheckinPreferencesTest, KeychainTextAndValidity) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"123|456", true}, {"123", false}, {"123|456|789", false}, {"|456", false}, {"123|", false}};
  for (const auto& c : cases) {
    auto p = FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents(c.text);
    EXPECT_EQ(p != nullptr, c.valid) << c.text;
  }
  auto p = FIRInstanceIDCheckinPreferences::preferencesFromKeychainContents("123|456");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->checkinKeychainContent(), "123|456");
  os::Value plist(p->checkinPlistContents());
  // Preferences made from keychain text alone still write all five entries, with a time of 0 and
  // an empty dictionary in place of what was never received.
  EXPECT_EQ(plist.size(), 5u);
  EXPECT_EQ(plist[kFIRInstanceIDLastCheckinTimeKey], os::Value(0));
  EXPECT_EQ(plist[kFIRInstanceIDGServicesDictionaryKey], os::Value(os::Dictionary{}));
  FIRInstanceIDCheckinPreferences noSecret("123", "");
  EXPECT_EQ(noSecret.checkinKeychainContent(), "");
}

// The order of calls matters throughout, because hasValidCheckinInfo() also records the current
// locale, so the same object can answer differently twice in a row.
TEST_F(CheckinTest, ValidityFollowsAgeAndLocale) {
  os::dispatch::VirtualTime clock(1700000000.0);
  FIRInstanceIDCheckinPreferences p("1", "2");
  // The virtual clock stands still, so the limits below are exact to the millisecond.
  int64_t now = FIRInstanceIDCurrentTimestampInMilliseconds();
  // No locale recorded yet: valid without an age test, and recorded.
  p.setLastCheckinTimestampMillis(0);
  EXPECT_TRUE(p.hasValidCheckinInfo());
  EXPECT_FALSE(p.hasValidCheckinInfo());  // now by age: far too old
  // 604800 seconds is seven days. A check-in of exactly that age has expired, while one a second
  // younger is still valid.
  p.setLastCheckinTimestampMillis(now - 604800 * 1000);
  EXPECT_FALSE(p.hasValidCheckinInfo());
  p.setLastCheckinTimestampMillis(now - 604799 * 1000);
  EXPECT_TRUE(p.hasValidCheckinInfo());
  p.setLastCheckinTimestampMillis(now + 3600 * 1000);  // in the future
  EXPECT_TRUE(p.hasValidCheckinInfo());
  // A changed locale answers NO once, then by age again.
  os::UserDefaults::standard()->setObject(os::Value(os::Array{os::Value("de")}), "AppleLanguages");
  EXPECT_FALSE(p.hasValidCheckinInfo());
  // The time set above is still an hour ahead, so the age test passes once the new locale has been
  // recorded.
  EXPECT_TRUE(p.hasValidCheckinInfo());
}

}  // namespace
}  // namespace iid_test
