// The app's measurement leg, headless and in virtual time, against the
// loopback measurement service over real TLS sockets: with collection on the
// app's own events ("App Open", "Alarm Created") reach the service as error
// events (their names hold blanks, which the measurement rules refuse); with
// collection switched off in the bundle nothing is stored or sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "app/Headless/ScriptRunner.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/store/APMDatabase.h"
#include "os/net/Resolver.h"
#include "tests/app/MeasurementServiceSupport.h"
#include "tests/app/ScreenTestSupport.h"
#include "tests/support/ExitChild.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/StderrCapture.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class AppMeasurementTest : public testing::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    dir_ = fs::path(morvi_test::tempDir()) / ("morvi measurement " + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // What scripts/with-measurement-service hands the app.
    const std::string hosts = (dir_ / "hosts").string();
    ASSERT_TRUE(measurement_.start(dir_.string(), hosts));
    service_ = measurement_.service.get();
    os::net::Resolver::setHostsFile(hosts);
  }
  void TearDown() override {
    ScreenTest::TearDown();
    if (service_) service_->stop();
    os::net::Resolver::setHostsFile("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A copy of the app bundle, its Info.plist changed by `edit`: python
  // statements that change `info` (the dictionary plistlib read) or
  // `data` (the bytes it then writes).
  void useBundleEditedBy(const std::string& edit) {
    const fs::path bundle = dir_ / "bundle";
    fs::create_directories(bundle);
    for (const auto& entry : fs::directory_iterator(testing::resourcesPath())) {
      if (entry.path().filename() == "Info.plist") continue;
      fs::create_symlink(entry.path(), bundle / entry.path().filename());
    }
    auto written = morvi_test::runPython(
        "import plistlib, sys\n"
        "info = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "data = None\n" +
            edit +
            "\n"
            "open(sys.argv[2], 'wb').write(data or plistlib.dumps(info))\n",
        {testing::resourcesPath() + "/Info.plist", (bundle / "Info.plist").string()});
    ASSERT_EQ(0, written.exitCode()) << written.output;
    os::Bundle::setMainBundlePath(bundle.string());
  }
  void useBundleWithCollectionOff() {
    useBundleEditedBy("info['RUDIVOZE_ANALYTICS_COLLECTION_ENABLED'] = False");
  }
  // A version string "1.0" and the byte 0xE9: no UTF-8 (an Info.plist
  // saved as Latin-1).
  void useBundleWithALatin1Version() {
    useBundleEditedBy(
        "info['CFBundleShortVersionString'] = '1.0~'\n"
        "data = plistlib.dumps(info)\n"
        "assert data.count(b'1.0~') == 1\n"
        "data = data.replace(b'1.0~', b'1.0\\xe9')");
  }

  // Launches and plays `script`; answers what the runner said when a line
  // failed, "" when every line held.
  std::string launchAndPlay(const std::string& script) {
    launch();
    std::ostringstream out, errors;
    ScriptRunner runner(window, &time, out, errors);
    return runner.run(script) ? std::string() : "failed: " + errors.str();
  }

  // Launches, lets the list come up and saves one alarm through the store.
  void launchAndCreateAnAlarm() {
    launch();
    time.advance(1.0);
    auto data = AlarmsData::shared();
    data->setCreatingAlarm(makeAlarm("Bike"));
    data->saveCreatingAlarm();
    time.runUntilIdle();
  }

  // Moves virtual time along with real time (the network is real) until the
  // service holds `count` batches, or `seconds` of real time have passed.
  bool advanceUntilBatches(size_t count, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
      if (service_->waitForBatches(count, 0.05)) return true;
      time.advance(1.0);
    }
    return service_->waitForBatches(count, 0);
  }

  // The measurement database's raw events and queued bundles, by python's
  // sqlite3; "none" when the file was never made.
  std::string storedRows() {
    auto result = morvi_test::runPython(
        "import os, sqlite3, sys\n"
        "for top, _, files in os.walk(sys.argv[1]):\n"
        "    if 'rarivu-rer-ozeridazadu.sql' in files:\n"
        "        c = sqlite3.connect(os.path.join(top, 'rarivu-rer-ozeridazadu.sql'))\n"
        "        raw = c.execute('select count(*) from raw_events').fetchone()[0]\n"
        "        queued = c.execute('select count(*) from queue').fetchone()[0]\n"
        "        print('raw %d queued %d' % (raw, queued))\n"
        "        break\n"
        "else:\n"
        "    print('none')\n",
        {root_});
    EXPECT_EQ(0, result.exitCode()) << result.output;
    return result.output;
  }

  // Every accepted upload as protoc's text of a MeasurementBatch (the
  // schema fixture), in order.
  std::string decodedUploads() {
    std::string decoded;
    for (const auto& upload : service_->uploads()) {
      if (!upload.accepted) continue;
      decoded += morvi_test::protocDecode(
          upload.body,
          std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/measurement.proto",
          "measurement.MeasurementBatch");
    }
    return decoded;
  }

  // Every accepted upload's events by name ("_err:NAME" for an error
  // event about NAME), each with how often it came, one "name count" a
  // line in name order.
  std::string uploadedEventCounts() {
    std::string out;
    for (const auto& [name, count] : testing::uploadedEventsByName(*service_))
      out += name + " " + std::to_string(count) + "\n";
    return out;
  }

  // Plays the script of the store-held-from-start case, with the store held
  // by another process from before the launch until the script has ended
  // when `held`, then lets the uploads empty the store; answers
  // uploadedEventCounts().
  std::string playTheLifeScript(bool held) {
    std::optional<morvi_test::SqliteLock> lock;
    if (held) {
      const std::string path = APMApplicationSupportPath(kAPMDatabaseName);
      fs::create_directories(fs::path(path).parent_path());
      lock.emplace(path);
      EXPECT_TRUE(lock->held());
    }
    launch();
    std::ostringstream out, errors;
    ScriptRunner runner(window, &time, out, errors);
    EXPECT_TRUE(runner.run(R"(
wait 1
expect title "My Alarms"
tap add
expect title Alarm
wait 2
tap back
expect title "My Alarms"
wait 2
tap info
expect title About
wait 3
app background
wait 5
app foreground
app active
wait 4
app background
wait 1
)")) << errors.str();
    lock.reset();
    // The tries come 1, 2, 4, 8 and 16 s after the store was met held: it
    // opens within 31 s, and the uploads follow.
    for (int step = 0;
         step < 60 && (service_->batches().empty() || storedRows() != "raw 0 queued 0\n"); ++step) {
      advanceUntilBatches(service_->batches().size() + 1, 3);
    }
    EXPECT_EQ("raw 0 queued 0\n", storedRows());
    return uploadedEventCounts();
  }

  fs::path dir_;
  testing::LoopbackMeasurement measurement_;
  services::MeasurementService* service_ = nullptr;
};

TEST_F(AppMeasurementTest, CollectionOnSendsTheAppsEventsAsErrorEvents) {
  launchAndCreateAnAlarm();
  ASSERT_TRUE(advanceUntilBatches(1, 120)) << "no batch reached the service";
  // Let a second batch come should the events have been split over two.
  advanceUntilBatches(2, 2);

  const std::string decoded = decodedUploads();
  // Each refused name comes as an "_err" event with code 2 and the name.
  std::map<std::string, int> seen;
  for (const auto& batch : service_->batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      EXPECT_EQ("1:100000000001:ios:0a1b2c3d4e5f", bundle->stringValue("viz_app_id"));
      for (const auto* event : bundle->messages("events")) {
        if (event->stringValue("name") != "_err") continue;
        int64_t code = -1;
        std::string name;
        for (const auto* param : event->messages("params")) {
          if (param->stringValue("name") == "_err") code = param->intValue("int_value");
          if (param->stringValue("name") == "_ev") name = param->stringValue("string_value");
        }
        if (code == 2) ++seen[name];
      }
    }
  }
  EXPECT_EQ(1, seen["App Open"]) << decoded;
  EXPECT_EQ(1, seen["Alarm Created"]) << decoded;
  EXPECT_NE(std::string::npos, decoded.find("string_value: \"App Open\"")) << decoded;
  EXPECT_NE(std::string::npos, decoded.find("string_value: \"Alarm Created\"")) << decoded;
  EXPECT_EQ(std::string::npos, decoded.find("name: \"App Open\"")) << "never under its own name";
}

TEST_F(AppMeasurementTest, CollectionOffStoresAndSendsNothing) {
  useBundleWithCollectionOff();
  launchAndCreateAnAlarm();
  EXPECT_FALSE(advanceUntilBatches(1, 15));
  EXPECT_EQ(0u, service_->requests().size()) << "not even a configuration fetch";
  const std::string rows = storedRows();
  EXPECT_TRUE(rows == "none\n" || rows == "raw 0 queued 0\n") << rows;
}

// The locale named in another encoding (LANG=fr\xe9_FR.ISO-8859-1, a legal
// name on a system that is not UTF-8) and a bundle version that is no UTF-8:
// a headless script opens the about screen and every upload reaches the service
// with every string field valid UTF-8 (python's strict decoder walks the
// wire by the schema), the two as text, their stray bytes read as Latin-1.
TEST_F(AppMeasurementTest, ALocaleAndVersionInAnotherEncodingReachTheServiceAsText) {
  morvi_test::ScopedEnvironment environment;
  environment.set("LC_ALL", std::nullopt);
  environment.set("LC_MESSAGES", std::nullopt);
  environment.set("LANG", "fr\xe9_FR.ISO-8859-1");
  useBundleWithALatin1Version();
  ASSERT_EQ("", launchAndPlay(R"(
wait 1
expect title "My Alarms"
tap info
expect title About
wait 1
)"));
  ASSERT_TRUE(advanceUntilBatches(1, 120)) << "no batch reached the service";

  std::string verdicts;
  size_t bodies = 0;
  for (const auto& upload : service_->uploads()) {
    if (!upload.accepted) continue;
    ++bodies;
    auto walked = morvi_test::runTool(
        {"/usr/bin/python3",
         std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/wire_strings.py",
         std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/measurement.proto",
         "MeasurementBatch"},
        upload.body, /*mergeStderr=*/false);
    ASSERT_EQ(0, walked.exitCode()) << walked.output;
    verdicts += walked.output;
  }
  ASSERT_GT(bodies, 0u);
  auto summary = morvi_test::runPython(R"(
import json, sys
seen = set()
for text in sys.stdin.read().splitlines():
    verdict = json.loads(text)
    print("invalid", verdict["invalid"])
    for bundle in verdict["bundles"]:
        seen.add((bundle.get("user_default_language"), bundle.get("app_version")))
for language, version in sorted(seen):
    print("bundle", language, version)
)",
                                       {}, verdicts);
  ASSERT_EQ(0, summary.exitCode()) << summary.output;
  std::string expected;
  for (size_t i = 0; i < bodies; ++i) expected += "invalid []\n";
  expected += "bundle fr\xc3\xa9-fr 1.0\xc3\xa9\n";
  EXPECT_EQ(expected, summary.output) << decodedUploads();
}

// Another process (python's sqlite3) takes the measurement database with an
// exclusive lock a few seconds into a headless run and holds it for 25 s
// while the app goes on through its screens, to the background and back,
// and an upload falls due: one line says the store cannot be used now, and
// once it is let go every event reaches the service, once: the screen
// views form one unbroken chain (each names the one before it), with the
// first open, the session and the app's own "App Open", and the store ends
// empty.
TEST_F(AppMeasurementTest, AStoreTakenMidRunKeepsEveryEventAndSaysSoOnce) {
  morvi_test::StderrCapture console(dir_ / "stderr");
  launch();
  std::ostringstream out, errors;
  ScriptRunner runner(window, &time, out, errors);
  ASSERT_TRUE(runner.run("wait 1\nexpect title \"My Alarms\"\nwait 2\n")) << errors.str();
  const std::string path = APMApplicationSupportPath(kAPMDatabaseName);
  std::optional<morvi_test::SqliteLock> lock;
  lock.emplace(path);
  ASSERT_TRUE(lock->held());
  ASSERT_TRUE(runner.run(R"(
tap add
expect title Alarm
wait 3
tap back
expect title "My Alarms"
wait 3
tap info
expect title About
wait 5
app background
wait 4
app foreground
app active
wait 10
)")) << errors.str();
  lock.reset();
  // The tries come 1, 2, 4, 8 and 16 s after the lock was met: the store is
  // free again within 31 s, and the upload follows.
  for (int step = 0; step < 40 && storedRows() != "raw 0 queued 0\n"; ++step) {
    advanceUntilBatches(service_->batches().size() + 1, 3);
  }
  EXPECT_EQ("raw 0 queued 0\n", storedRows());

  const std::string decoded = decodedUploads();
  std::map<std::string, int> counts;
  struct View {
    std::string screen, previous;
    int64_t id = 0, previousID = 0;
  };
  std::vector<View> views;
  for (const auto& batch : service_->batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      for (const auto* event : bundle->messages("events")) {
        std::string name = event->stringValue("name");
        View view;
        for (const auto* param : event->messages("params")) {
          const std::string key = param->stringValue("name");
          if (name == "_err" && key == "_ev") name += ":" + param->stringValue("string_value");
          if (key == "_sc") view.screen = param->stringValue("string_value");
          if (key == "_pc") view.previous = param->stringValue("string_value");
          if (key == "_si") view.id = param->intValue("int_value");
          if (key == "_pi") view.previousID = param->intValue("int_value");
        }
        ++counts[name];
        if (name == "_vs") views.push_back(view);
      }
    }
  }
  EXPECT_EQ(1, counts["_f"]) << decoded;
  EXPECT_EQ(1, counts["_err:App Open"]) << decoded;
  EXPECT_LE(1, counts["_s"]) << decoded;
  EXPECT_LE(1, counts["_e"]) << decoded;
  // The list, the editor, the list again (a new one) and the about screen,
  // each naming the one before it: none was lost, none came twice.
  ASSERT_GE(views.size(), 4u) << decoded;
  EXPECT_EQ("SettingsVC", views.back().screen) << decoded;
  std::set<int64_t> ids;
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_TRUE(ids.insert(views[i].id).second) << i << decoded;
    if (i == 0) continue;
    EXPECT_EQ(views[i - 1].screen, views[i].previous) << i << decoded;
    EXPECT_EQ(views[i - 1].id, views[i].previousID) << i << decoded;
  }

  const std::string said = console.text();
  const std::string busy = "measurement: the event store " + path +
                           " cannot be used now (database is locked); events are kept and it is "
                           "tried again in 1 s\n";
  EXPECT_NE(said.find(busy), std::string::npos) << said;
  EXPECT_EQ(said.find(busy), said.rfind(busy)) << said;
  size_t lines = 0;
  for (size_t at = said.find("measurement: the event store"); at != std::string::npos;
       at = said.find("measurement: the event store", at + 1)) {
    ++lines;
  }
  // The line that it is busy, and the one that it can be used again.
  EXPECT_EQ(2u, lines) << said;
  EXPECT_NE(said.find("measurement: the event store " + path + " can be used again; "),
            std::string::npos)
      << said;
}

// The app's life as measurement sees it: a script opens the list, creates an
// alarm, opens the about (settings) screen, goes to the background and comes
// back. The service's own reader and protoc judge the uploads.
struct SeenEvent {
  std::string name;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strings;
};

TEST_F(AppMeasurementTest, TheAppsLifeReachesTheServiceAsSessionsScreensAndEngagement) {
  ASSERT_EQ("", launchAndPlay(R"(
wait 1
expect title "My Alarms"
tap add
expect title Alarm
type nameTextField Bike
tap timersView
slide armSlider 1
slide disarmSlider 3
tap okButton
tap movementView
slide customSlider 4
tap okButton
tap actionView
tap selectionButton#0
tap okButton
expect title Alarm
tap okButton
expect title "My Alarms"
wait 2
tap info
expect title About
wait 3
app background
wait 5
app foreground
app active
wait 2
app background
wait 1
)"));
  ASSERT_TRUE(advanceUntilBatches(1, 120)) << "no batch reached the service";
  advanceUntilBatches(2, 3);

  const std::string decoded = decodedUploads();
  std::vector<SeenEvent> events;
  std::set<std::string> properties;
  for (const auto& batch : service_->batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      for (const auto* property : bundle->messages("user_attributes")) {
        properties.insert(property->stringValue("name"));
      }
      for (const auto* event : bundle->messages("events")) {
        SeenEvent seen{event->stringValue("name"), {}, {}};
        for (const auto* param : event->messages("params")) {
          const std::string name = param->stringValue("name");
          if (param->message("string_value") || !param->stringValue("string_value").empty()) {
            seen.strings[name] = param->stringValue("string_value");
          } else {
            seen.ints[name] = param->intValue("int_value");
          }
        }
        events.push_back(std::move(seen));
      }
    }
  }
  auto named = [&](const std::string& name) {
    std::vector<SeenEvent> out;
    for (const auto& e : events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  };
  // First open, once, with its user properties.
  EXPECT_EQ(1u, named("_f").size()) << decoded;
  EXPECT_TRUE(properties.contains("_fot")) << decoded;
  EXPECT_TRUE(properties.contains("_fi")) << decoded;
  // A session with its ID and number.
  auto sessions = named("_s");
  ASSERT_FALSE(sessions.empty()) << decoded;
  EXPECT_TRUE(sessions[0].ints.contains("_sid")) << decoded;
  EXPECT_EQ(1, sessions[0].ints["_sno"]) << decoded;
  EXPECT_NE(std::string::npos, decoded.find("name: \"_sid\"")) << decoded;
  // Every screen, each naming the one before it.
  auto views = named("_vs");
  std::vector<std::string> classes;
  for (auto& v : views) classes.push_back(v.strings["_sc"]);
  ASSERT_GE(views.size(), 4u) << decoded;
  EXPECT_EQ("StartVC", classes.front()) << decoded;
  EXPECT_EQ("AlarmsListVC", classes[1]) << decoded;
  EXPECT_EQ("SettingsVC", classes.back()) << decoded;
  EXPECT_FALSE(views.front().ints.contains("_pi")) << decoded;
  for (size_t i = 1; i < views.size(); ++i) {
    EXPECT_EQ(views[i - 1].strings["_sc"], views[i].strings["_pc"]) << i << decoded;
    EXPECT_EQ(views[i - 1].ints["_si"], views[i].ints["_pi"]) << i << decoded;
  }
  // The app makes a new list object when it returns to the list, so that is
  // a new screen instance; the settings screen that comes back from the
  // background is the same one: the engagement of both background trips
  // carries the instance ID of its screen view, and no new "_vs" is logged.
  const int64_t settingsID = views.back().ints.at("_si");
  std::vector<int64_t> engagedMillis;
  for (const auto& e : named("_e")) {
    if (e.strings.contains("_sc") && e.strings.at("_sc") == "SettingsVC") {
      EXPECT_EQ(settingsID, e.ints.at("_si")) << decoded;
      engagedMillis.push_back(e.ints.at("_et"));
    }
  }
  EXPECT_EQ((std::vector<int64_t>{3000, 2000}), engagedMillis) << decoded;
  EXPECT_EQ(1, std::count(classes.begin(), classes.end(), "SettingsVC")) << decoded;
}

// The control run of the case below, in a process of its own (the engine
// starts once per process): the same script with the store free.
TEST_F(AppMeasurementTest, ControlChildPlaysTheLifeScriptWithTheStoreFree) {
  if (!morvi_test::exitChildRequested()) GTEST_SKIP() << "runs as the control child only";
  const std::string counts = playTheLifeScript(false);
  std::fprintf(stderr, "control events begin\n%scontrol events end\n", counts.c_str());
  std::fflush(stderr);
}

// Another process holds the measurement database from before the launch
// until the script has ended: the screens shown, the background trips and
// the sessions meanwhile give every event the control run gives, the
// engagement ("_e") of each screen included, each as often.
TEST_F(AppMeasurementTest, AStoreHeldFromTheStartGetsEveryEventOfTheControlRun) {
  const auto control =
      morvi_test::runExitChild("AppMeasurementTest.ControlChildPlaysTheLifeScriptWithTheStoreFree");
  const std::string& out = control.tool.output;
  ASSERT_EQ(0, control.tool.exitCode()) << out;
  const auto begin = out.find("control events begin\n");
  const auto end = out.find("control events end\n");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  const std::string expected = out.substr(begin + 21, end - begin - 21);
  ASSERT_NE(expected.find("_e "), std::string::npos) << expected;
  ASSERT_NE(expected.find("_vs "), std::string::npos) << expected;

  EXPECT_EQ(expected, playTheLifeScript(true)) << decodedUploads();
}

}  // namespace
}  // namespace app