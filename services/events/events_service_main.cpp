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
// each refused one with its reason, each upload its client ended before
// its body's end ("cut short: ...") with what arrived of it. Runs until
// interrupted; the folder goes with it.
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
    "refused one with its reason, each upload its client ended before its body's\n"
    "end (\"cut short: ...\") with what arrived of it. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto options = services::readOptions(argc, argv, {"--host"}, kProgram, kUsage);
  if (!options) return 2;
  auto hosts = (*options)["--host"];
  if (hosts.empty()) hosts = {"e.dozedudezar.io"};
  auto* started = services::startWithCertificates<services::EventsCollectionService>(
      kProgram, hosts, [](auto&) {});
  if (!started) return 1;
  auto& service = *started;
  size_t packages = 0, rejections = 0, cuts = 0;
  services::serveUntilInterrupted([&service, packages, rejections, cuts]() mutable {
    auto accepted = service.packages();
    for (; packages < accepted.size(); ++packages) {
      std::cerr << "package " << accepted[packages].boundary << ": "
                << accepted[packages].lines.size() << " lines\n";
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
