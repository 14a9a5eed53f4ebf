// Shared fixture of the instance identity tests: a fresh container, keychain
// store and main bundle per test, the log lines captured, and helpers to wait
// on the main queue.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "instanceid/FIRInstanceIDKeychain.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "os/security/Keychain.h"
#include "platform/core/FIRLogger.h"
#include "tests/support/ExternalTool.h"

namespace iid_test {

// A read of a stored file failing for now: the case's name, the end of the
// file's path, the calls that fail and how, and the code of the line that
// says it.
struct StoredReadFault {
  std::string name;
  const char* file;
  const char* calls;
  int error;
  const char* code;
};

// A stored file for storedReadFaults(): its name in a case's, the end of its
// path, the code of the line that says its failed read.
struct FaultFile {
  const char* name;
  const char* file;
  const char* code;
};

// A way a read fails for storedReadFaults(): its name in a case's, the
// calls that fail, the error.
struct FaultCall {
  const char* name;
  const char* calls;
  int error;
};

// Each file crossed with each call, named by both names, but for the pairs
// `skip` leaves out.
inline std::vector<StoredReadFault> storedReadFaults(
    const std::vector<FaultFile>& files, const std::vector<FaultCall>& calls,
    bool (*skip)(const FaultFile&, const FaultCall&) = nullptr) {
  std::vector<StoredReadFault> out;
  for (const FaultFile& f : files) {
    for (const FaultCall& c : calls) {
      if (skip != nullptr && skip(f, c)) continue;
      out.push_back({std::string(f.name) + c.name, f.file, c.calls, c.error, f.code});
    }
  }
  return out;
}

inline void PrintTo(const StoredReadFault& fault, std::ostream* out) { *out << fault.name; }

// A case's name: its fault's.
inline std::string storedReadFaultName(const testing::TestParamInfo<StoredReadFault>& info) {
  return info.param.name;
}

inline os::Data bytes(std::string_view s) {
  return os::Data(s.begin(), s.end());
}

class InstanceIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settle();  // nothing of an earlier test may reach this test's keychain
    std::string tmpl = morvi_test::tempDir() + "/iid test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    removeWhenTheProcessEnds(root_);
    os::FileManager::createDirectories(root_ + "/container");
    os::Container::setRoot(root_ + "/container");
    os::security::Keychain::setStoreDirectory(root_ + "/keychain");
    os::FileManager::createDirectories(root_ + "/bundle");
    os::Bundle::setMainBundlePath(root_ + "/bundle");
    os::Bundle::mainBundle()->setInfoDictionary(
        {{"CFBundleIdentifier", os::Value("com.example.morvi")},
         {"CFBundleShortVersionString", os::Value("1.2")}});
    os::UserDefaults::resetAll();
    os::UserDefaults::standard()->setObject(os::Value(os::Array{os::Value("en")}),
                                            "AppleLanguages");
    GULLoggerReset();
    FIRLoggerResetForTesting();
    FIRSetLoggerLevel(FIRLoggerLevelDebug);
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard lock(logMutex_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    settle();
    os::dispatch::waitUntil([] { return os::dispatch::drainMain() == 0; }, 5);
    GULLoggerSetSink({});
    std::filesystem::remove_all(root_);
  }

  // Work of a finished test may still be on its way to the container (a
  // store making its folder): the roots are removed once more as the
  // process ends, when no queue runs any more.
  static void removeWhenTheProcessEnds(const std::string& root) {
    static auto* mu = new std::mutex;
    static auto* roots = new std::vector<std::string>;
    std::lock_guard lock(*mu);
    if (roots->empty()) {
      os::dispatch::addEndStep("test.instanceIDRoots", [] {
        std::error_code ignored;
        for (const auto& r : *roots) std::filesystem::remove_all(r, ignored);
      });
    }
    roots->push_back(root);
  }

  std::vector<GULLoggerLine> lines() {
    std::lock_guard lock(logMutex_);
    return lines_;
  }
  std::vector<std::string> messagesWithCode(const std::string& code) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.code == code) out.push_back(l.message);
    }
    return out;
  }
  std::string allLogText() {
    std::string out;
    for (const auto& l : lines()) out += l.text() + "\n";
    return out;
  }
  // Waits (real time, capped) for `done`, pumping the main queue. The cap
  // only says that nothing hangs: a token fetch makes a key pair and two
  // requests, which on a loaded machine under the sanitizers takes long.
  static bool waitFor(const std::function<bool()>& done, double cap = 60) {
    return os::dispatch::waitUntil(done, cap);
  }
  // Runs queued main-queue work until nothing is left (keychain handlers).
  // A read goes through the keychain's serial queue, so once it returns every
  // earlier keychain step has run and posted its handler to the main queue.
  static void settle() {
    for (int i = 0; i < 8; ++i) {
      FIRInstanceIDKeychain::sharedInstance().itemWithQuery(
          {{os::security::kSecClass, os::Value(os::security::kSecClassGenericPassword)},
           {os::security::kSecAttrService, os::Value("settle")}});
      if (os::dispatch::drainMain() == 0) break;
    }
  }
  // Every file under the container and the keychain folder, read raw.
  std::string everyFileText() {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      auto d = os::FileManager::readFile(e.path().string());
      if (d) out.append(d->begin(), d->end());
    }
    return out;
  }

  std::string root_;
  std::mutex logMutex_;
  std::vector<GULLoggerLine> lines_;
};

}  // namespace iid_test
