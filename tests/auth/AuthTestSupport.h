// Shared set-up of the authentication client's tests: a fresh temporary
// container and user defaults, an in-memory main bundle (identifier and
// localizations), a clean logger showing every level, and the captured lines.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"

namespace authtest {

constexpr const char* kBundleID = "com.morvi.alarm.tests";

// A derived fixture that overrides SetUp or TearDown has to call these versions: first in SetUp,
// last in TearDown.
class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary root comes first because the bundle folder below is created inside it.
    root_ = os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
    std::string bundle = os::FileManager::join(root_, "Morvi.app");
    ASSERT_TRUE(os::FileManager::createDirectories(bundle));
    os::Bundle::setMainBundlePath(bundle);
    os::Bundle::mainBundle()->setInfoDictionary(os::Dictionary{
        {"CFBundleIdentifier", kBundleID}, {"CFBundleLocalizations", os::Array{"en", "de"}}});
    os::ProcessInfo::setArguments(std::vector<std::string>{"morvi"});
    GULLoggerReset();
    FIRLoggerResetForTesting();
    FIRSetLoggerLevel(FIRLoggerLevelDebug);
    GULLoggerForceDebug();
    // The sink keeps a plain pointer to this fixture, so it must not be called after the fixture
    // is gone. Lines can arrive from work queues while the test thread reads, hence the lock.
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }

  void TearDown() override {
    GULLoggerReset();
    FIRLoggerResetForTesting();
    os::UserDefaults::resetAll();
  }

  // Returns a copy taken under the lock, so a caller can loop over it while logging goes on.
  std::vector<GULLoggerLine> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t countCode(const std::string& code) {
    size_t n = 0;
    // The comparison adds 1 for an exact match of the code and 0 otherwise.
    for (const auto& line : lines()) n += line.code == code;
    return n;
  }

  std::string root_;

 private:
  std::mutex mutex_;
  std::vector<GULLoggerLine> lines_;
};

}  // namespace authtest
