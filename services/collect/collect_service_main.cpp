// collect-service: the loopback collection service of the mobile analytics
// tracker as a program, for people trying the tracker against it.
//
//   collect-service [--cert FILE --key FILE]
//
// Without --cert/--key it makes a self-signed certificate for 127.0.0.1 in a
// fresh folder under TMPDIR (or /tmp) and prints its path, so a client can
// trust it (MORVI_EXTRA_CA_FILE). Prints both ports, then each hit received
// (port, path and line) as it arrives. Runs until interrupted.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "os/dispatch/Exit.h"
#include "services/collect/CollectServer.h"
#include "services/http/SelfSignedCertificate.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
int usage() {
  std::cerr << "usage: collect-service [--cert FILE --key FILE]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  services::CollectServer::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--cert" && value) {
      options.certificateFile = value;
      ++i;
    } else if (arg == "--key" && value) {
      options.privateKeyFile = value;
      ++i;
    } else {
      return usage();
    }
  }
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) return usage();
  if (options.certificateFile.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/collect-service-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    auto identity = services::SelfSignedCertificate::make(pattern);
    if (!identity) {
      std::cerr << "cannot make a certificate in " << pattern << "\n";
      return 1;
    }
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    std::cout << "certificate: " << identity->certificateFile << std::endl;
  }
  services::CollectServer server(options);
  if (!server.start()) {
    std::cerr << "collect-service: cannot start\n";
    return 1;
  }
  std::cout << "https: " << server.baseURL() << "\nhttp: " << server.plainBaseURL() << std::endl;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  size_t shown = 0;
  while (!gStop) {
    usleep(100000);
    auto hits = server.hits();
    for (; shown < hits.size(); ++shown) {
      const auto& hit = hits[shown];
      std::cout << (hit.secure ? "https " : "http ") << hit.path << " " << hit.line << std::endl;
    }
  }
  server.stop();
  os::dispatch::exitProcess(0);
}
