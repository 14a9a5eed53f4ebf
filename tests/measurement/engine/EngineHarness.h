// Test support for the measurement engine: a fresh container, bundle and
// preferences, the virtual clock, the engine started through the facade, and
// independent readers of what it stored (python3's sqlite3 over the real
// file, protoc with the schema fixture for the stored messages).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/RIRUzuvededu.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "measurement/store/APMPBMeasurementConfig.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/UserDefaults.h"
#include "os/runtime/Runtime.h"
#include "tests/measurement/store/MessageJudge.h"
#include "tests/support/ExternalTool.h"

namespace engine_test {

inline constexpr const char* kAppID = "1:123:ios:abc";
// 2027-01-15 12:00:00 UTC: the middle of a day and of an hour.
inline constexpr double kStartWall = 1'800'000'000.0;

class EngineHarness {
 public:
  // A fresh temporary container, or the given one (a child process that
  // works on its parent's files).
  explicit EngineHarness(double wallStart = kStartWall, const std::string& root = {})
      : time_(wallStart) {
    if (root.empty()) {
      root_ = os::Container::useTemporaryRoot();
    } else {
      os::Container::setRoot(root);
      root_ = root;
    }
    os::UserDefaults::resetAll();
    const std::string bundle = os::FileManager::join(root_, "Morvi.app");
    os::FileManager::createDirectories(bundle);
    os::Bundle::setMainBundlePath(bundle);
    os::Bundle::mainBundle()->setInfoDictionary(
        {{"CFBundleIdentifier", os::Value("com.example.morvi")},
         {"CFBundleShortVersionString", os::Value("1.2")},
         {"CFBundleVersion", os::Value("1.2.3")}});
    os::runtime::registerClass(RIRUzuvededu::classInfo());
  }

  os::dispatch::VirtualTime& time() { return time_; }

  // Starts measurement through the facade and lets the start-up finish.
  std::shared_ptr<APMMeasurementEngine> start(const os::Dictionary& options = {}) {
    APMAnalytics::startWithAppID(kAppID, "fa", options);
    time_.runUntilIdle();
    auto engine = APMMeasurementEngine::engine();
    EXPECT_TRUE(engine);
    return engine;
  }

  // The start-up reports the app's first open and its session ("_s", "_f",
  // "_e", counted in the day's counts). Tests of the event road that count
  // rows from a clean day remove them (with python3's sqlite3) after start.
  static void forgetAppLifeEvents() {
    auto result = morvi_test::runPython(
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "db.execute(\"DELETE FROM raw_events WHERE name IN ('_s', '_f', '_e')\")\n"
        "cols = [r[1] for r in db.execute('PRAGMA table_info(app_metadata)')\n"
        "        if r[1].startswith('daily_') and r[1].endswith('_count')]\n"
        "for c in cols:\n"
        "    db.execute('UPDATE app_metadata SET %s = 0' % c)\n"
        "db.commit()\n",
        {databasePath()});
    EXPECT_EQ(0, result.exitCode()) << result.output;
  }

  // The start-up also stores the first-open time and the session's ID and
  // number as user properties of origin "auto"; tests of the property road
  // that count from none remove them after start.
  static void forgetAppLifeProperties() {
    query("DELETE FROM user_attributes WHERE name IN ('_fi', '_fot', '_sid', '_sno')");
  }

  // The stored parameters of the raw rows matching `where` (SQL), each row as
  // protoc's text of an Event (the name is kept in its own column).
  static std::vector<std::string> storedEventTexts(const std::string& where = "1") {
    auto result = morvi_test::runPython(
        "import sqlite3, sys, base64\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "for (data,) in db.execute('SELECT data FROM raw_events WHERE ' + sys.argv[2] + ' ORDER "
        "BY rowid'):\n"
        "    print(base64.b64encode(data).decode())\n",
        {databasePath(), where});
    std::vector<std::string> out;
    std::string line;
    for (char c : result.output) {
      if (c != '\n') {
        line += c;
        continue;
      }
      auto decoded = morvi_test::runPython(
          "import base64, sys\nsys.stdout.buffer.write(base64.b64decode(sys.argv[1]))\n", {line});
      out.push_back(
          measurement_test::judge(os::Data(decoded.output.begin(), decoded.output.end()), "Event"));
      line.clear();
    }
    return out;
  }

  // Runs `block` on the engine's worker queue and waits for it.
  static void onWorker(const std::function<void()>& block) {
    auto engine = APMMeasurementEngine::engine();
    ASSERT_TRUE(engine);
    engine->scheduler()->dispatchSyncOnWorkerQueueBlockID("EngineHarness:1", block);
  }

  // Installs a server configuration given in protoc's text format. The app ID
  // and one setting (the default cache time) are added: a configuration
  // without settings is not parsed.
  static void installConfig(const std::string& text) {
    auto config = APMPBMeasurementConfig::initWithBuffer(measurement_test::protocEncode(
        std::string("viz_app_id: \"") + kAppID +
            "\"\nsettings { name: \"measurement.config.cache_time\" value: \"3600000\" }\n" + text,
        "MeasurementConfig"));
    ASSERT_TRUE(config);
    bool stored = false;
    onWorker([&] {
      stored = APMMeasurementEngine::engine()->measurementRemoteConfig()->updateMeasurementConfig(
          config);
    });
    ASSERT_TRUE(stored);
  }

  static std::string databasePath() {
    return os::Container::applicationSupport() + "/Rarivu/Measurement/rarivu-rer-ozeridazadu.sql";
  }

  // python3's sqlite3 runs `sql` on the engine's file (committed) and prints
  // each row as its values joined by "|".
  static std::vector<std::string> query(const std::string& sql) {
    auto result = morvi_test::runPython(
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "rows = db.execute(sys.argv[2]).fetchall()\n"
        "db.commit()\n"
        "for row in rows:\n"
        "    print('|'.join('' if v is None else str(v) for v in row))\n",
        {databasePath(), sql});
    EXPECT_EQ(0, result.exitCode()) << result.output;
    std::vector<std::string> rows;
    std::string line;
    for (char c : result.output) {
      if (c == '\n') {
        rows.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) rows.push_back(line);
    return rows;
  }

  // Each queued bundle (gunzipped by python3) as protoc's text of a
  // MeasurementBundle, oldest first.
  static std::vector<std::string> queuedBundles() {
    auto result = morvi_test::runPython(
        "import sqlite3, sys, gzip, base64\n"
        "db = sqlite3.connect(sys.argv[1])\n"
        "for (data,) in db.execute('SELECT data FROM queue ORDER BY rowid'):\n"
        "    print(base64.b64encode(gzip.decompress(data)).decode())\n",
        {databasePath()});
    EXPECT_EQ(0, result.exitCode()) << result.output;
    std::vector<std::string> out;
    std::string line;
    auto flush = [&] {
      if (line.empty()) return;
      auto decoded = morvi_test::runPython(
          "import base64, sys\nsys.stdout.buffer.write(base64.b64decode(sys.argv[1]))\n", {line});
      out.push_back(measurement_test::judge(os::Data(decoded.output.begin(), decoded.output.end()),
                                            "MeasurementBundle"));
      line.clear();
    };
    for (char c : result.output) {
      if (c == '\n') {
        flush();
      } else {
        line += c;
      }
    }
    flush();
    return out;
  }

 private:
  os::dispatch::VirtualTime time_;
  std::string root_;
};

// Counts the occurrences of `needle` in `text`.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace engine_test
