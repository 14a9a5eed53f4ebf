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
// each refused one with its reason. Runs until interrupted.
#include <iostream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/events/EventsCollectionService.h"
#include "services/http/StandInProgram.h"

int main(int argc, char** argv) {
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      hosts.push_back(argv[++i]);
    } else {
      std::cerr << "usage: morvi-events-service [--host NAME]...\n";
      return 2;
    }
  }
  if (hosts.empty()) hosts = {"e.dozedudezar.io"};
  auto certificates = services::makeProgramCertificates("morvi-events-service", hosts);
  if (!certificates) return 1;
  const auto& leaf = certificates->leaf;
  services::EventsCollectionService service(
      services::HttpStandIn::Options{leaf.certificateFile, leaf.privateKeyFile});
  if (!service.start()) {
    std::cerr << "morvi-events-service: cannot start\n";
    return 1;
  }
  std::cout << "serving on " << service.baseURL() << "\n"
            << "trusted authority: " << certificates->authorityFile << "\n"
            << std::flush;
  size_t packages = 0, rejections = 0;
  services::serveUntilInterrupted([&] {
    auto accepted = service.packages();
    for (; packages < accepted.size(); ++packages) {
      std::cerr << "package " << accepted[packages].boundary << ": "
                << accepted[packages].lines.size() << " lines\n";
    }
    auto refused = service.rejections();
    for (; rejections < refused.size(); ++rejections)
      std::cerr << "refused: " << refused[rejections] << "\n";
  });
  service.stop();
  os::dispatch::exitProcess(0);
}
