// The loopback measurement service for the app's tests: over TLS with a test
// authority of its own, for the measurement upload and configuration hosts.
// start() also writes a hosts file giving those hosts the loopback address
// (the caller hands it to the resolver or to the program) and points the
// process's measurement settings at the service (the trusted authority, the
// upload URL and the configuration host, as environment variables that the
// app in this process and the programs it starts read).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "services/http/TestCertificateAuthority.h"
#include "services/measurement/MeasurementService.h"

namespace app::testing {

struct LoopbackMeasurement {
  static constexpr const char* kUploadHost = "upload.measurement.rarivu.example";
  static constexpr const char* kConfigHost = "config.measurement.rarivu.example";

  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::MeasurementService> service;

  // The authority is made in `directory`; the hosts file is `hostsFile`.
  ::testing::AssertionResult start(const std::string& directory, const std::string& hostsFile) {
    authority = services::TestCertificateAuthority::make(directory);
    if (!authority) return ::testing::AssertionFailure() << "no test authority";
    auto leaf = authority->issue({kUploadHost, kConfigHost}, "measurement", false);
    if (!leaf) return ::testing::AssertionFailure() << "no certificate";
    service = std::make_unique<services::MeasurementService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    if (!service->start()) return ::testing::AssertionFailure() << "the service did not start";
    std::ofstream(hostsFile) << "127.0.0.1 " << kUploadHost << " " << kConfigHost << "\n";
    const std::string port = std::to_string(service->port());
    setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
    setenv("MORVI_MEASUREMENT_UPLOAD_URL",
           (std::string("https://") + kUploadHost + ":" + port + "/a").c_str(), 1);
    setenv("MORVI_MEASUREMENT_CONFIG_HOST", (std::string(kConfigHost) + ":" + port).c_str(), 1);
    return ::testing::AssertionSuccess();
  }
};

// How many of the events the service accepted have each name; an error
// event counts as "_err:" and the name it stands for.
inline std::map<std::string, int> uploadedEventsByName(const services::MeasurementService& service) {
  std::map<std::string, int> seen;
  for (const auto& batch : service.batches()) {
    for (const auto* bundle : batch.messages("bundles")) {
      for (const auto* event : bundle->messages("events")) {
        std::string name = event->stringValue("name");
        for (const auto* param : event->messages("params")) {
          if (name == "_err" && param->stringValue("name") == "_ev") {
            name += ":" + param->stringValue("string_value");
          }
        }
        ++seen[name];
      }
    }
  }
  return seen;
}

}  // namespace app::testing
