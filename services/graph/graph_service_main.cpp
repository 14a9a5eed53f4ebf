// morvi-graph-service: the loopback stand-in of the social SDK's graph
// server as a program, for people trying the codeless button indexer.
//
//   morvi-graph-service [--host NAME]... [--app ID]... [--select DEVICE]...
//
// It makes a throw-away certificate authority in a fresh folder under TMPDIR
// (or /tmp) and a certificate for the given host names (default
// graph.social.invalid) and 127.0.0.1, then prints
//   serving on https://127.0.0.1:PORT
//   trusted authority: FILE
// Apps (default "1") answer the device-selection check "selected" for every
// device given with --select and "not selected" for the others. Each check
// and each indexing upload is logged to standard error (app, device id or
// number of records). Runs until interrupted; the folder goes with it.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/graph/GraphService.h"
#include "services/http/StandInProgram.h"

namespace {
const char* const kProgram = "morvi-graph-service";
const char* const kUsage =
    "usage: morvi-graph-service [--host NAME]... [--app ID]... [--select DEVICE]...";
const char* const kDescription =
    "The loopback graph service of the codeless button indexer. It serves over TLS\n"
    "on a free local port with a throw-away test authority (in a folder under\n"
    "TMPDIR, removed when it ends) and prints \"serving on URL\" and \"trusted\n"
    "authority: FILE\". --host names a host for its certificate (default\n"
    "graph.social.invalid); apps (--app, default \"1\") answer the device-selection\n"
    "check \"selected\" for the devices given with --select. Each check and each\n"
    "indexing upload is logged to standard error. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto options =
      services::readOptions(argc, argv, {"--host", "--app", "--select"}, kProgram, kUsage);
  if (!options) return 2;
  auto hosts = (*options)["--host"];
  auto apps = (*options)["--app"];
  const auto& selected = (*options)["--select"];
  if (hosts.empty()) hosts = {"graph.social.invalid"};
  if (apps.empty()) apps = {"1"};
  auto* started = services::startWithCertificates<services::GraphService>(
      kProgram, hosts, [&](services::GraphService& service) {
        for (const auto& app : apps) service.addApp(app);
        for (const auto& device : selected)
          service.setSelection(device, services::GraphService::Selection::Selected);
      });
  if (!started) return 1;
  auto& service = *started;
  size_t checksLogged = 0, uploadsLogged = 0;
  services::serveUntilInterrupted([&service, checksLogged, uploadsLogged]() mutable {
    auto checks = service.deviceChecks();
    for (; checksLogged < checks.size(); ++checksLogged)
      std::cerr << "device check: app " << checks[checksLogged].appId << ", device \""
                << checks[checksLogged].deviceId << "\"" << std::endl;
    auto uploads = service.uploads();
    for (; uploadsLogged < uploads.size(); ++uploadsLogged) {
      const auto& u = uploads[uploadsLogged];
      auto list = nlohmann::json::parse(u.indexedButtonList, nullptr, false);
      std::cerr << "button indexing: app " << u.appId << ", "
                << (u.accepted ? std::to_string(list.size()) + " record(s)" : "refused")
                << std::endl;
    }
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
