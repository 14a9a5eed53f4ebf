// identity-service: the loopback identity service as a program, for people
// trying the app against it.
//
//   identity-service --api-key KEY [--api-key KEY2...] [--cert FILE --key FILE]
//                    [--tls-host NAME...] [--token-lifetime SECONDS] [--project ID]
//
// Without --cert/--key it makes a certificate in a fresh folder under TMPDIR
// (or /tmp) and prints where it is, so a client can trust it
// (MORVI_EXTRA_CA_FILE): with --tls-host names, a test authority's
// certificate for 127.0.0.1 and those names ("trusted authority: PATH");
// otherwise a self-signed one for 127.0.0.1 ("certificate: PATH"). Requests
// are logged to standard error with every secret masked. Runs until
// interrupted.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/identity/IdentityService.h"

namespace {
volatile sig_atomic_t gStop = 0;
void onSignal(int) {
  gStop = 1;
}
int usage() {
  std::cerr << "usage: identity-service --api-key KEY [--api-key KEY...] [--cert FILE --key FILE]"
               " [--tls-host NAME...] [--token-lifetime SECONDS] [--project ID]\n";
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  services::IdentityService::Options options;
  std::vector<std::string> tlsHosts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if (arg == "--api-key" && (value = next())) {
      options.apiKeys.push_back(value);
    } else if (arg == "--cert" && (value = next())) {
      options.certificateFile = value;
    } else if (arg == "--key" && (value = next())) {
      options.privateKeyFile = value;
    } else if (arg == "--tls-host" && (value = next())) {
      tlsHosts.push_back(value);
    } else if (arg == "--token-lifetime" && (value = next())) {
      char* end = nullptr;
      options.idTokenLifetime = strtod(value, &end);
      if (!end || *end) return usage();
    } else if (arg == "--project" && (value = next())) {
      options.projectID = value;
    } else {
      return usage();
    }
  }
  if (options.apiKeys.empty()) return usage();
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) return usage();
  // A fresh folder for a certificate made here.
  auto freshFolder = []() -> std::optional<std::string> {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/identity-service-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      return std::nullopt;
    }
    return pattern;
  };
  if (options.certificateFile.empty() && !tlsHosts.empty()) {
    auto folder = freshFolder();
    if (!folder) return 1;
    const std::string& pattern = *folder;
    {
      auto authority = services::TestCertificateAuthority::make(pattern);
      auto leaf = authority ? authority->issue(tlsHosts, "identity") : std::nullopt;
      if (!leaf) {
        std::cerr << "cannot make a certificate in " << pattern << "\n";
        return 1;
      }
      options.certificateFile = leaf->certificateFile;
      options.privateKeyFile = leaf->privateKeyFile;
      std::cout << "trusted authority: " << authority->certificateFile() << std::endl;
    }
  }
  if (options.certificateFile.empty()) {
    auto folder = freshFolder();
    if (!folder) return 1;
    const std::string& pattern = *folder;
    auto identity = services::SelfSignedCertificate::make(pattern);
    if (!identity) {
      std::cerr << "cannot make a certificate in " << pattern << "\n";
      return 1;
    }
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    std::cout << "certificate: " << identity->certificateFile << std::endl;
  }
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };

  services::IdentityService service(options);
  if (!service.start()) {
    std::cerr << "identity-service: cannot start\n";
    return 1;
  }
  std::cout << "identity service at " << service.baseURL() << std::endl;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  while (!gStop) pause();
  service.stop();
  os::dispatch::exitProcess(0);
}
