// morvi-kit-service: the loopback kit settings and configuration service as
// a program, for people running the app against it.
//
//   morvi-kit-service [--host NAME]... [--app BUNDLE[=STATUS[,update]]]...
//                     [--settings JSON]
//
// It makes a throw-away certificate authority in a fresh folder under TMPDIR
// (or /tmp) and a certificate for the given host names (default
// settings.dezudo.io and api.dezudo.io) and 127.0.0.1, then prints
//   serving on https://127.0.0.1:PORT
//   trusted authority: FILE
// An app given without a status is "activated"; "new" makes the kit onboard
// it. --settings adds the members of a JSON object to every app's settings
// answer (e.g. {"analytics": {"url": URL}}). Requests are logged to standard
// error. Runs until interrupted.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/dispatch/Exit.h"
#include "services/http/StandInProgram.h"
#include "services/kit/KitSettingsService.h"

namespace {
const char* const kUsage =
    "usage: morvi-kit-service [--host NAME]... [--app BUNDLE[=STATUS[,update]]]...\n"
    "                         [--settings JSON]";
const char* const kDescription =
    "The loopback kit settings and configuration service. It serves over TLS on a\n"
    "free local port with a throw-away test authority (in a folder under TMPDIR,\n"
    "removed when it ends) and prints \"serving on URL\" and \"trusted authority:\n"
    "FILE\". --host names a host for its certificate (default settings.dezudo.io\n"
    "and api.dezudo.io); --app scripts an app's status (default\n"
    "net.morvi.alarm=new; \"new\" makes the kit onboard it); --settings adds the\n"
    "members of a JSON object to every app's settings answer (e.g.\n"
    "{\"analytics\": {\"url\": URL}}). Requests are logged to standard error. Runs\n"
    "until interrupted.\n";
const char* const kProgram = "morvi-kit-service";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto options = services::readOptions(argc, argv, {"--host", "--app", "--settings"}, kProgram,
                                      kUsage);
  if (!options) return 2;
  auto hosts = (*options)["--host"];
  auto apps = (*options)["--app"];
  const auto& given = (*options)["--settings"];
  std::string settings = "{}";
  if (given.size() > 1) {
    std::cerr << kProgram << ": --settings is given once\n" << kUsage << "\n";
    return 2;
  }
  if (!given.empty()) {
    auto parsed = nlohmann::json::parse(given.front(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      std::cerr << kProgram << ": --settings needs a JSON object, not "
                << nlohmann::json(given.front()).dump() << "\n"
                << kUsage << "\n";
      return 2;
    }
    settings = parsed.dump();
  }
  if (hosts.empty()) hosts = {"settings.dezudo.io", "api.dezudo.io"};
  if (apps.empty()) apps = {"net.morvi.alarm=new"};
  auto* started = services::startWithCertificates<services::KitSettingsService>(
      kProgram, hosts, [&](services::KitSettingsService& service) {
        for (const auto& app : apps) {
          auto eq = app.find('=');
          std::string bundle = app.substr(0, eq);
          std::string status = "activated";
          bool update = false;
          if (eq != std::string::npos) {
            std::string rest = app.substr(eq + 1);
            auto comma = rest.find(',');
            status = rest.substr(0, comma);
            update = comma != std::string::npos && rest.substr(comma + 1) == "update";
          }
          service.setApp(bundle, status, update, settings);
        }
      });
  if (!started) return 1;
  auto& service = *started;
  size_t logged = 0;
  services::serveUntilInterrupted([&service, logged]() mutable {
    auto requests = service.requests();
    for (; logged < requests.size(); ++logged) {
      // Paths and methods only: the headers carry the app's key.
      std::cerr << requests[logged].method << " " << requests[logged].path << std::endl;
    }
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
