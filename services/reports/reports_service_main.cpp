// morvi-reports-service: the loopback crash report service as a program, for
// people running the app against it.
//
//   morvi-reports-service [--host NAME]... [--app BUNDLE_ID]... [--beta JSON]
//
// It makes a throw-away certificate authority in a fresh folder under TMPDIR
// (or /tmp) and a certificate for the given host names (default
// reports.dozedudezar.io) and 127.0.0.1, accepts reports for the given apps
// (default net.morvi.alarm), then prints
//   serving on https://127.0.0.1:PORT
//   trusted authority: FILE
// Each stored report is logged to standard error with its files, each
// refused one with its reason, each upload its client ended before its
// body's end ("cut short: ...") with what arrived of it. The beta update check answers the JSON
// document given with --beta (default "{}": no update). Runs until
// interrupted; the folder goes with it.
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/StandInProgram.h"
#include "services/reports/ReportsService.h"

namespace {
const char* const kProgram = "morvi-reports-service";
const char* const kUsage =
    "usage: morvi-reports-service [--host NAME]... [--app BUNDLE_ID]... [--beta JSON]";
const char* const kDescription =
    "The loopback crash report service. It serves over TLS on a free local port\n"
    "with a throw-away test authority (in a folder under TMPDIR, removed when it\n"
    "ends) and prints \"serving on URL\" and \"trusted authority: FILE\". --host\n"
    "names a host for its certificate (default reports.dozedudezar.io); reports\n"
    "are accepted for the apps given with --app (default net.morvi.alarm); the\n"
    "beta update check answers the JSON document of --beta (default \"{}\", no\n"
    "update). Each stored report is logged to standard error with its files, each\n"
    "refused one with its reason, each upload its client ended before its body's\n"
    "end (\"cut short: ...\") with what arrived of it. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto options = services::readOptions(argc, argv, {"--host", "--app", "--beta"}, kProgram, kUsage);
  if (!options) return 2;
  auto hosts = (*options)["--host"];
  auto apps = (*options)["--app"];
  const auto& betas = (*options)["--beta"];
  const std::string betaDocument = betas.empty() ? "{}" : betas.back();
  if (hosts.empty()) hosts = {"reports.dozedudezar.io"};
  if (apps.empty()) apps = {"net.morvi.alarm"};
  auto* started = services::startWithCertificates<services::ReportsService>(
      kProgram, hosts, [&](services::ReportsService& service) {
        for (const auto& app : apps) service.acceptApp(app);
        service.setBetaDocument(betaDocument);
      });
  if (!started) return 1;
  auto& service = *started;
  std::set<std::string> seen;
  size_t rejections = 0, cuts = 0;
  services::serveUntilInterrupted([&service, seen, rejections, cuts]() mutable {
    for (const auto& [id, report] : service.reports()) {
      if (!seen.insert(id + "#" + std::to_string(report.uploads)).second) continue;
      std::cerr << "report " << id << ": " << report.files.size() << " files\n";
    }
    auto refused = service.rejections();
    for (; rejections < refused.size(); ++rejections)
      std::cerr << "refused: " << refused[rejections] << "\n";
    auto cut = service.cutRequests();
    for (; cuts < cut.size(); ++cuts) std::cerr << "cut short: " << cut[cuts] << "\n";
    std::cerr << std::flush;
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
