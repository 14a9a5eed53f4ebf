// collect-service: the loopback collection service of the mobile analytics
// tracker as a program, for people trying the tracker against it.
//
//   collect-service [--cert FILE --key FILE]
//
// Without --cert/--key it makes a self-signed certificate for 127.0.0.1 in a
// fresh folder under TMPDIR (or /tmp), removed when it ends, and prints its
// path, so a client can trust it (MORVI_EXTRA_CA_FILE). Prints both ports,
// then each hit received (port, path and line) as it arrives. Runs until
// interrupted.
#include <iostream>
#include <string>

#include "os/dispatch/Exit.h"
#include "services/collect/CollectServer.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/http/StandInProgram.h"

namespace {
const char* const kProgram = "collect-service";
const char* const kUsage = "usage: collect-service [--cert FILE --key FILE]";
const char* const kDescription =
    "The loopback collection service of the mobile analytics tracker. It serves\n"
    "on a free HTTPS and a free plain local port and prints both; without --cert\n"
    "and --key it makes a self-signed certificate for 127.0.0.1 in a folder under\n"
    "TMPDIR (removed when it ends) and prints its path (\"certificate: FILE\").\n"
    "Each hit is printed as it arrives. Runs until interrupted.\n";

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  auto given = services::readOptions(argc, argv, {"--cert", "--key"}, kProgram, kUsage);
  if (!given) return 2;
  services::CollectServer::Options options;
  if (!(*given)["--cert"].empty()) options.certificateFile = (*given)["--cert"].back();
  if (!(*given)["--key"].empty()) options.privateKeyFile = (*given)["--key"].back();
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
    std::cerr << "collect-service: --cert and --key go together\n" << kUsage << std::endl;
    return 2;
  }
  if (options.certificateFile.empty()) {
    auto folder = services::makeProgramFolder(kProgram);
    if (!folder) return 1;
    auto identity = services::SelfSignedCertificate::make(*folder);
    if (!identity) {
      std::cerr << "collect-service: cannot make a certificate in " << *folder << std::endl;
      return 1;
    }
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    std::cout << "certificate: " << identity->certificateFile << std::endl;
  }
  // Never destroyed: the end steps stop it.
  static auto& server = *new services::CollectServer(options);
  if (!server.start()) {
    std::cerr << "collect-service: cannot start\n";
    return 1;
  }
  services::stopWhenEnding(server);
  std::cout << "https: " << server.baseURL() << "\nhttp: " << server.plainBaseURL() << std::endl;
  size_t shown = 0;
  services::serveUntilInterrupted([shown]() mutable {
    auto hits = server.hits();
    for (; shown < hits.size(); ++shown) {
      const auto& hit = hits[shown];
      std::cout << (hit.secure ? "https " : "http ") << hit.path << " " << hit.line << std::endl;
    }
  });
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
