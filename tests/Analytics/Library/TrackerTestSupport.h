// Shared set-up of the tracker's tests: a fresh container and main bundle,
// a logger that keeps every line, and (for the network tests) the loopback
// collection service on both ports with a test authority the tracker trusts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Analytics/Library/ZOR.h"
#include "Analytics/Library/ZORBatchingDispatcher.h"
#include "Analytics/Library/ZORCompressor.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORThread.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/UserDefaults.h"
#include "services/collect/CollectServer.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/ExternalTool.h"

namespace tracker_test {

class RecordingLogger : public ZORLogger {
 public:
  void verbose(const std::string& m) override { add("VERBOSE: " + m); }
  void info(const std::string& m) override { add("INFO: " + m); }
  void warning(const std::string& m) override { add("WARNING: " + m); }
  void error(const std::string& m) override { add("ERROR: " + m); }
  uint64_t logLevel() const override { return 4; }
  void setLogLevel(uint64_t) override {}

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  size_t count(const std::string& text) const {
    auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A fresh container, bundle and defaults (the facade is not created).
// A compressor whose every compression fails, as a zlib failure would.
class FailingCompressor : public ZORCompressor {
 public:
  std::optional<os::Data> compress(std::string_view, ZORCompressionUtil::Mode) const override {
    return std::nullopt;
  }
};

inline void freshEnvironment(std::string* rootOut = nullptr) {
  std::string root = os::Container::useTemporaryRoot();
  os::Bundle::setMainBundlePath(root);
  auto bundle = os::Bundle::mainBundle();
  bundle->setInfoDictionaryValue("CFBundleIdentifier", "com.example.morvi");
  bundle->setInfoDictionaryValue("CFBundleName", "Morvi");
  bundle->setInfoDictionaryValue("CFBundleShortVersionString", "2.4");
  os::UserDefaults::resetAll();
  if (rootOut) *rootOut = root;
}

// Installs a recording logger (without creating the facade).
inline std::shared_ptr<RecordingLogger> installLogger() {
  auto logger = std::make_shared<RecordingLogger>();
  zorReplaceLogger(logger);
  return logger;
}

// The collection service on both ports, the tracker's hosts pointing at it
// and its authority trusted. Call before the facade is first used.
struct CollectService {
  std::unique_ptr<services::CollectServer> server;
  std::string caFile;

  bool start(const std::string& directory) {
    auto ca = services::TestCertificateAuthority::make(directory);
    if (!ca) return false;
    auto leaf = ca->issue({"localhost"}, "collect", true);
    if (!leaf) return false;
    caFile = ca->certificateFile();
    setenv("MORVI_EXTRA_CA_FILE", caFile.c_str(), 1);
    server = std::make_unique<services::CollectServer>(
        services::CollectServer::Options{leaf->certificateFile, leaf->privateKeyFile});
    if (!server->start()) return false;
    auto bundle = os::Bundle::mainBundle();
    bundle->setInfoDictionaryValue(kZORSecureHostKey,
                                   "127.0.0.1:" + std::to_string(server->port()));
    bundle->setInfoDictionaryValue(kZORPlainHostKey,
                                   "127.0.0.1:" + std::to_string(server->plainPort()));
    return true;
  }
};

// Python's urllib.parse reading of hit lines: one JSON object per line.
inline std::string pythonDecodeLines(const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  auto r = morvi_test::runPython(
      "import sys, json, urllib.parse\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    pairs = urllib.parse.parse_qsl(line, keep_blank_values=True, strict_parsing=False)\n"
      "    names = [k for k, v in pairs]\n"
      "    assert len(names) == len(set(names)), names\n"
      "    print(json.dumps({'order': names, 'fields': dict(pairs)}, sort_keys=True))\n",
      {}, input);
  EXPECT_EQ(r.exitCode(), 0) << r.output;
  return r.output;
}

}  // namespace tracker_test
