// Test support: the engine harness with the loopback measurement service on
// 127.0.0.1 (HTTPS with a test authority the network object trusts), the
// engine's upload URL and configuration host pointed at it.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "measurement/runtime/APMAlarm.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/measurement/MeasurementService.h"
#include "tests/measurement/engine/EngineHarness.h"
#include "tests/support/TempDir.h"

namespace engine_test {

class UploadHarness : public EngineHarness {
 public:
  UploadHarness() {
    authority_ = services::TestCertificateAuthority::make(dir_.path().string());
    EXPECT_TRUE(authority_);
    auto leaf = authority_->issue({"localhost"}, "service", true);
    EXPECT_TRUE(leaf);
    service_ = std::make_unique<services::MeasurementService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    EXPECT_TRUE(service_->start());
    // The network object trusts the test authority beside the system's.
    setenv("MORVI_EXTRA_CA_FILE", authority_->certificateFile().c_str(), 1);
    const std::string host = "127.0.0.1:" + std::to_string(service_->port());
    APMMeasurementEngine::setUploadURL("https://" + host + "/a");
    APMMeasurementRemoteConfig::setConfigurationHost(host);
  }

  services::MeasurementService& service() { return *service_; }
  const std::string& caFile() const { return authority_->certificateFile(); }

  // Lets the engine finish what real I/O started: waits (real time, capped)
  // until no request is pending and the queues are idle, as often as a
  // completion starts the next request.
  void settle() {
    auto engine = APMMeasurementEngine::engine();
    ASSERT_TRUE(engine);
    for (int round = 0; round < 20; ++round) {
      ASSERT_TRUE(os::dispatch::waitUntil([&] { return !engine->isNetworkRequestPending(); }, 60));
      time().runUntilIdle();
      if (!engine->isNetworkRequestPending()) return;
    }
    FAIL() << "the engine kept requesting";
  }

  // Moves the virtual clock on and settles after each step, so timers armed
  // by completions fall due in order.
  void advanceAndSettle(double seconds) {
    time().advance(seconds);
    settle();
  }

  // protoc's reading of the n-th upload's body as a MeasurementBatch.
  std::string batchText(size_t index) {
    auto uploads = service_->uploads();
    EXPECT_LT(index, uploads.size());
    if (index >= uploads.size()) return "";
    const std::string& body = uploads[index].body;
    return measurement_test::judge(os::Data(body.begin(), body.end()), "MeasurementBatch");
  }

  // When the upload timer is due, in seconds from now; nothing when idle.
  static std::optional<double> timerDueIn() {
    std::optional<double> due;
    onWorker([&] {
      if (auto at = APMMeasurementEngine::engine()->alarm()->scheduledTimestamp()) {
        due = at->secondsSince1970 - os::dispatch::now();
      }
    });
    return due;
  }

 private:
  morvi_test::ScopedTempDir dir_{"measurement-engine"};
  std::optional<services::TestCertificateAuthority> authority_;
  std::unique_ptr<services::MeasurementService> service_;
};

}  // namespace engine_test
