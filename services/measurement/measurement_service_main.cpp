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
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/StandInProgram.h"
#include "services/measurement/MeasurementService.h"

namespace {
const char* const kProgram = "morvi-measurement-service";
const char* const kUsage =
    "usage: morvi-measurement-service [--config FILE [--app APP_ID]] [--host NAME]...";
const char* const kDescription =
    "The loopback measurement upload and configuration service. It serves over TLS\n"
    "on a free local port with a throw-away test authority (in a folder under\n"
    "TMPDIR, removed when it ends) and prints \"serving on URL\" and \"trusted\n"
    "authority: FILE\". --host names a host for its certificate (default\n"
    "upload.measurement.rarivu.example and config.measurement.rarivu.example);\n"
    "--config FILE serves a configuration in protobuf text form for APP_ID (by\n"
    "default its own viz_app_id). Each upload is logged to standard error with\n"
    "its answer and, when it decodes, the batch as text. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto options =
      services::readOptions(argc, argv, {"--host", "--config", "--app"}, kProgram, kUsage);
  if (!options) return 2;
  for (const auto& [name, values] : *options) {
    for (const auto& value : values) {
      if (value.empty()) return services::refuseArgument(kProgram, name, kUsage);
    }
  }
  auto hosts = (*options)["--host"];
  const auto& configs = (*options)["--config"];
  const auto& apps = (*options)["--app"];
  std::string configFile = configs.empty() ? "" : configs.back();
  std::string appID = apps.empty() ? "" : apps.back();
  if (!appID.empty() && configFile.empty()) {
    std::cerr << "morvi-measurement-service: --app needs --config\n" << kUsage << std::endl;
    return 2;
  }
  if (hosts.empty()) {
    hosts = {"upload.measurement.rarivu.example", "config.measurement.rarivu.example"};
  }

  std::optional<services::measurement::WireMessage> config;
  if (!configFile.empty()) {
    std::ifstream in(configFile, std::ios::binary);
    if (!in) {
      std::cerr << "morvi-measurement-service: cannot read " << configFile << ": "
                << std::strerror(errno) << "\n";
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

  // Never destroyed, nor the lock its observer takes: the end steps stop it.
  auto* logMutex = new std::mutex;
  auto* started = services::startWithCertificates<services::MeasurementService>(
      kProgram, hosts, [&](services::MeasurementService& service) {
        service.setUploadObserver([logMutex](const services::MeasurementService::Upload& upload) {
          std::lock_guard<std::mutex> lock(*logMutex);
          std::cerr << "POST /a: " << upload.body.size() << " bytes, answered " << upload.status
                    << "\n";
          if (upload.batch) {
            std::cerr << services::measurement::toText(*upload.batch);
          } else {
            std::cerr << "not a batch: " << upload.error << "\n";
          }
          std::cerr << std::flush;
        });
        if (config) service.setConfiguration(appID, *config);
      });
  if (!started) return 1;
  auto& service = *started;
  if (config) {
    std::cout << "configuration: " << services::MeasurementService::configPath(appID) << std::endl;
  }
  size_t configRequests = 0;
  services::serveUntilInterrupted([&service, logMutex, configRequests]() mutable {
    size_t now = service.configRequestCount();
    if (now != configRequests) {
      std::lock_guard<std::mutex> lock(*logMutex);
      std::cerr << "GET configuration: " << now - configRequests << " more request(s)\n"
                << std::flush;
      configRequests = now;
    }
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
