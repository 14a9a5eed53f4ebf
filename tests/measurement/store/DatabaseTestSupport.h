// Test support for the measurement database: an engine whose settings a test
// sets, the database file's path, python3 (with sqlite3) as the independent
// reader and writer of that file, a python3 that holds a lock on it while the
// test runs, and small bundle and event makers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "os/foundation/FileManager.h"
#include "platform/nano/NanoRuntime.h"
#include "tests/support/ExternalTool.h"

extern char** environ;

namespace measurement_test {

// The virtual wall clock's start in the database tests.
inline constexpr double kNow = 1700000000.0;

// The engine as far as the store asks it: its settings.
class SettingsEngine : public APMMeasurement {
 public:
  std::shared_ptr<APMRemoteConfig> config = std::make_shared<APMRemoteConfig>();
  std::shared_ptr<APMRemoteConfig> currentRemoteConfig() const override { return config; }

  static std::shared_ptr<SettingsEngine> install() {
    auto engine = std::make_shared<SettingsEngine>();
    setSharedInstance(engine);
    return engine;
  }
  static void uninstall() { setSharedInstance(nullptr); }
  // A server value, as the server sends it (text).
  void set(std::string_view key, std::string value) {
    config->cachedValueByRemoteConfigKeys()->setObject(os::Value(std::move(value)), key);
  }
};

inline std::string databasePath() {
  return APMApplicationSupportPath(kAPMDatabaseName);
}

inline void removeDatabaseFiles() {
  for (const char* suffix : {"", "-journal"}) {
    std::string path = databasePath() + suffix;
    if (os::FileManager::exists(path)) os::FileManager::remove(path, nullptr);
  }
}

// python3's output for `script`, which gets the database path as argv[1].
inline std::string python(const std::string& script, const std::string& path = databasePath()) {
  auto result = morvi_test::runPython("import sqlite3, sys, json, gzip\n" + script, {path});
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// python3's sqlite3 runs the statements on the file and commits them.
inline void executeSql(const std::string& statements, const std::string& path = databasePath()) {
  auto result = morvi_test::runPython(
      "import sqlite3, sys\n"
      "c = sqlite3.connect(sys.argv[1])\n"
      "c.executescript(sys.stdin.read())\n"
      "c.commit()",
      {path}, statements);
  EXPECT_EQ(0, result.exitCode()) << result.output;
}

// A python3 that opens the file, runs `sql` (which takes a lock) and holds it
// until release() or destruction.
class LockHolder {
 public:
  LockHolder(const std::string& path, const std::string& sql) {
    std::string script =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "for s in sys.argv[2].split(';'):\n"
        "    c.execute(s).fetchall()\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n"
        "c.execute('ROLLBACK')\n"
        "c.close()\n";
    int in[2], out[2];
    EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
    EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, path, sql};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(0, posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    // Wait (with a real-time cap) until the lock is held.
    std::string line;
    char c;
    pollfd fd{out[0], POLLIN, 0};
    while (line.find("held\n") == std::string::npos && poll(&fd, 1, 60000) > 0 &&
           read(out[0], &c, 1) == 1) {
      line += c;
    }
    close(out[0]);
    held_ = line.find("held") != std::string::npos;
  }
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (stdin_ >= 0) {
      close(stdin_);
      stdin_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

// A bundle that can be queued: app ID and end time (milliseconds).
inline std::shared_ptr<APMPBMeasurementBundle> makeBundle(const std::string& appID,
                                                          int64_t endMillis) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo();
  NanoSetString(bundle.get(), APMPBMeasurementBundle::kAppId, appID);
  NanoSetInt64(bundle.get(), APMPBMeasurementBundle::kEndTimestampMillis, endMillis);
  return bundle;
}

inline std::shared_ptr<APMEvent> makeEvent(const std::string& name, double timestamp,
                                           const APMObjectMap& parameters = {}) {
  return APMEvent::initWithOrigin("app", false, name, timestamp, 0, parameters);
}

}  // namespace measurement_test
