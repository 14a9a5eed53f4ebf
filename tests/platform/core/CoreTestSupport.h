// Shared set-up of the platform core's tests: every test gets a fresh
// temporary container, its own app bundle folder (Info.plist and, when asked,
// a service-options file copied from the fixtures), a clean logger and clean
// class-wide registries, and captures the logged lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRLogger.h"
#include "tests/support/ExternalTool.h"

namespace coretest {

inline std::string fixture(const std::string& name) {
  return std::string(MORVI_TEST_FIXTURES) + "/" + name;
}

// Runs /usr/bin/python3 on `script` (written to a file) and answers its
// standard output; fails the test on a non-zero exit.
inline std::string runPython(const std::string& script, const std::string& folder) {
  std::string path = os::FileManager::join(folder, "judge.py");
  EXPECT_TRUE(os::FileManager::writeAtomically(path, script));
  morvi_test::ToolResult result = morvi_test::runTool({"/usr/bin/python3", path});
  EXPECT_EQ(result.status, 0) << result.output;
  return result.output;
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    bundle_ = os::FileManager::join(root_, "Morvi.app");
    ASSERT_TRUE(os::FileManager::createDirectories(bundle_));
    copyFixture("Info.plist", "Info.plist");
    os::Bundle::setMainBundlePath(bundle_);
    os::ProcessInfo::setArguments(std::vector<std::string>{"morvi"});
    GULLoggerReset();
    FIRLoggerResetForTesting();
    DUVEdo::resetForTesting();
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }

  void TearDown() override {
    for (auto token : observers_) os::NotificationCenter::defaultCenter().removeObserver(token);
    DUVEdo::resetForTesting();
    GULLoggerReset();
    FIRLoggerResetForTesting();
    os::UserDefaults::resetAll();
  }

  void copyFixture(const std::string& fixtureName, const std::string& nameInBundle) {
    auto bytes = os::FileManager::readFile(fixture(fixtureName));
    ASSERT_TRUE(bytes.has_value()) << fixtureName;
    ASSERT_TRUE(
        os::FileManager::writeAtomically(os::FileManager::join(bundle_, nameInBundle), *bytes));
  }
  void installServiceInfo() { copyFixture("RarivuService-Info.plist", "RarivuService-Info.plist"); }
  void setInfo(const std::string& key, os::Value value) {
    os::Bundle::mainBundle()->setInfoDictionaryValue(key, std::move(value));
  }

  std::vector<GULLoggerLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<GULLoggerLine> linesWithCode(const std::string& code) {
    std::vector<GULLoggerLine> found;
    for (const auto& line : lines())
      if (line.code == code) found.push_back(line);
    return found;
  }
  void clearLines() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  // Records the notifications of that name.
  std::shared_ptr<std::vector<os::Notification>> observe(const std::string& name) {
    auto seen = std::make_shared<std::vector<os::Notification>>();
    observers_.push_back(os::NotificationCenter::defaultCenter().addObserver(
        name, nullptr, nullptr, [seen](const os::Notification& n) { seen->push_back(n); }));
    return seen;
  }

  std::string root_;
  std::string bundle_;
  std::mutex mutex_;
  std::vector<GULLoggerLine> lines_;
  std::vector<os::ObserverToken> observers_;
};

}  // namespace coretest
