// morvi-events-service: the loopback event analytics collection service as a
// program, for people running the app against it.
//
//   morvi-events-service [--host NAME]...
//
// It makes a throw-away certificate authority in a fresh folder under TMPDIR
// (or /tmp) and a certificate for the given host names (default
// e.dozedudezar.io) and 127.0.0.1, then prints
//   serving on https://127.0.0.1:PORT
//   trusted authority: FILE
// Each accepted package is logged to standard error with its event count,
// each refused one with its reason. Runs until interrupted; the folder goes
// with it.
#include <iostream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/events/EventsCollectionService.h"
#include "services/http/StandInProgram.h"

namespace {
const char* const kProgram = "morvi-events-service";
const char* const kUsage = "usage: morvi-events-service [--host NAME]...";
const char* const kDescription =
    "The loopback event analytics collection service. It serves over TLS on a\n"
    "free local port with a throw-away test authority (in a folder under TMPDIR,\n"
    "removed when it ends) and prints \"serving on URL\" and \"trusted authority:\n"
    "FILE\". --host names a host for its certificate (default e.dozedudezar.io).\n"
    "Each accepted package is logged to standard error with its event count, each\n"
    "refused one with its reason. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      hosts.push_back(argv[++i]);
    } else {
      return services::refuseArgument(kProgram, arg, kUsage);
    }
  }
  if (hosts.empty()) hosts = {"e.dozedudezar.io"};
  auto certificates = services::makeProgramCertificates(kProgram, hosts);
  if (!certificates) return 1;
  const auto& leaf = certificates->leaf;
  // Never destroyed: the end steps stop it.
  static auto& service = *new services::EventsCollectionService(
      services::HttpStandIn::Options{leaf.certificateFile, leaf.privateKeyFile});
  if (!service.start()) {
    std::cerr << "morvi-events-service: cannot start\n";
    return 1;
  }
  services::stopWhenEnding(service);
  std::cout << "serving on " << service.baseURL() << "\n"
            << "trusted authority: " << certificates->authorityFile << "\n"
            << std::flush;
  size_t packages = 0, rejections = 0;
  services::serveUntilInterrupted([&service, packages, rejections]() mutable {
    auto accepted = service.packages();
    for (; packages < accepted.size(); ++packages) {
      std::cerr << "package " << accepted[packages].boundary << ": "
                << accepted[packages].lines.size() << " lines\n";
    }
    auto refused = service.rejections();
    for (; rejections < refused.size(); ++rejections)
      std::cerr << "refused: " << refused[rejections] << "\n";
    std::cerr << std::flush;
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
