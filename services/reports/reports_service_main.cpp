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
// refused one with its reason. The beta update check answers the JSON
// document given with --beta (default "{}": no update). Runs until
// interrupted.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/reports/ReportsService.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts;
  std::vector<std::string> apps;
  std::string betaDocument = "{}";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      hosts.push_back(argv[++i]);
    } else if (arg == "--app" && i + 1 < argc) {
      apps.push_back(argv[++i]);
    } else if (arg == "--beta" && i + 1 < argc) {
      betaDocument = argv[++i];
    } else {
      std::cerr << "usage: morvi-reports-service [--host NAME]... [--app BUNDLE_ID]... "
                   "[--beta JSON]\n";
      return 2;
    }
  }
  if (hosts.empty()) hosts = {"reports.dozedudezar.io"};
  if (apps.empty()) apps = {"net.morvi.alarm"};
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvi-reports-service-XXXXXX";
  if (!mkdtemp(folder.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  auto authority = services::TestCertificateAuthority::make(folder);
  auto leaf = authority ? authority->issue(hosts, "reports-service", true) : std::nullopt;
  if (!leaf) {
    std::cerr << "morvi-reports-service: cannot make certificates in " << folder << "\n";
    return 1;
  }
  services::ReportsService service(
      services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
  for (const auto& app : apps) service.acceptApp(app);
  service.setBetaDocument(betaDocument);
  if (!service.start()) {
    std::cerr << "morvi-reports-service: cannot start\n";
    return 1;
  }
  std::cout << "serving on " << service.baseURL() << "\n"
            << "trusted authority: " << authority->certificateFile() << "\n"
            << std::flush;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  std::set<std::string> seen;
  size_t rejections = 0;
  while (!gStop) {
    usleep(200 * 1000);
    for (const auto& [id, report] : service.reports()) {
      if (!seen.insert(id + "#" + std::to_string(report.uploads)).second) continue;
      std::cerr << "report " << id << ": " << report.files.size() << " files\n";
    }
    auto refused = service.rejections();
    for (; rejections < refused.size(); ++rejections)
      std::cerr << "refused: " << refused[rejections] << "\n";
  }
  service.stop();
  os::dispatch::exitProcess(0);
}
