// morvi-measurement-service: the loopback measurement service as a program,
// for people running the app against it.
//
//   morvi-measurement-service [--config FILE [--app APP_ID]] [--host NAME]...
//
// It makes a throw-away certificate authority in a fresh folder under TMPDIR
// (or /tmp) and a certificate for the given host names (default
// upload.measurement.rarivu.example and config.measurement.rarivu.example)
// and 127.0.0.1, then prints
//   serving on https://127.0.0.1:PORT
//   trusted authority: FILE
// FILE of --config holds a server configuration in protobuf text form
// (`config_version: 3  event_config { name: "spam" blacklisted: true }`); it
// is served for APP_ID, by default its own viz_app_id. Each upload is logged
// to standard error with its answer and, when it decodes, the batch as text.
// Runs until interrupted; the certificate folder goes with it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/measurement/MeasurementService.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
int usage() {
  std::cerr << "usage: morvi-measurement-service [--config FILE [--app APP_ID]] [--host NAME]...\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts;
  std::string configFile;
  std::string appID;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--host" && value && *value) {
      hosts.push_back(value);
      ++i;
    } else if (arg == "--config" && value && *value) {
      configFile = value;
      ++i;
    } else if (arg == "--app" && value && *value) {
      appID = value;
      ++i;
    } else {
      return usage();
    }
  }
  if (!appID.empty() && configFile.empty()) return usage();
  if (hosts.empty()) {
    hosts = {"upload.measurement.rarivu.example", "config.measurement.rarivu.example"};
  }

  std::optional<services::measurement::WireMessage> config;
  if (!configFile.empty()) {
    std::ifstream in(configFile, std::ios::binary);
    if (!in) {
      std::cerr << "morvi-measurement-service: cannot read " << configFile << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = services::measurement::parseText("MeasurementConfig", text.str());
    if (!parsed.message) {
      std::cerr << "morvi-measurement-service: " << configFile << ": " << parsed.error << "\n";
      return 1;
    }
    config = std::move(parsed.message);
    if (appID.empty()) appID = config->stringValue("viz_app_id");
    if (appID.empty()) {
      std::cerr << "morvi-measurement-service: " << configFile
                << " names no viz_app_id; give the app with --app\n";
      return 1;
    }
  }

  const char* tmp = getenv("TMPDIR");
  std::string folder =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/morvi-measurement-service-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  auto authority = services::TestCertificateAuthority::make(folder);
  auto leaf = authority ? authority->issue(hosts, "measurement-service", true) : std::nullopt;
  if (!leaf) {
    std::cerr << "morvi-measurement-service: cannot make certificates in " << folder << "\n";
    std::filesystem::remove_all(folder);
    return 1;
  }
  services::MeasurementService service(
      services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
  std::mutex logMutex;
  service.setUploadObserver([&logMutex](const services::MeasurementService::Upload& upload) {
    std::lock_guard<std::mutex> lock(logMutex);
    std::cerr << "POST /a: " << upload.body.size() << " bytes, answered " << upload.status << "\n";
    if (upload.batch) {
      std::cerr << services::measurement::toText(*upload.batch);
    } else {
      std::cerr << "not a batch: " << upload.error << "\n";
    }
    std::cerr << std::flush;
  });
  if (config) service.setConfiguration(appID, *config);
  if (!service.start()) {
    std::cerr << "morvi-measurement-service: cannot start\n";
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::cout << "serving on " << service.baseURL() << std::endl;
  std::cout << "trusted authority: " << authority->certificateFile() << std::endl;
  if (config) {
    std::cout << "configuration: " << services::MeasurementService::configPath(appID) << std::endl;
  }
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  size_t configRequests = 0;
  while (!gStop) {
    usleep(200 * 1000);
    size_t now = service.configRequestCount();
    if (now != configRequests) {
      std::lock_guard<std::mutex> lock(logMutex);
      std::cerr << "GET configuration: " << now - configRequests << " more request(s)\n"
                << std::flush;
      configRequests = now;
    }
  }
  service.stop();
  std::filesystem::remove_all(folder);
  os::dispatch::exitProcess(0);
}
