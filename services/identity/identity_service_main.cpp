// identity-service: the loopback identity service as a program, for people
// trying the app against it.
//
//   identity-service --api-key KEY [--api-key KEY2...] [--cert FILE --key FILE]
//                    [--tls-host NAME...] [--token-lifetime SECONDS] [--project ID]
//                    [--state FILE]
//
// It makes a fresh folder under TMPDIR (or /tmp), removed when it ends, and
// prints what a client and a peer need: without --cert/--key a certificate
// made there (with --tls-host names, a test authority's certificate for
// 127.0.0.1 and those names, "trusted authority: PATH"; otherwise a
// self-signed one for 127.0.0.1, "certificate: PATH"), the public key that
// checks its ID tokens ("token key: PATH", for the database server's
// --identity-key), the project ("project: ID") and its address ("identity
// service at URL"). With --state FILE its accounts, refresh tokens and
// signing key are read from FILE and kept there. Requests are logged to
// standard error with every secret masked. Runs until interrupted.
#include <stdlib.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/http/StandInProgram.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/identity/IdentityService.h"

namespace {
const char* const kProgram = "identity-service";
const char* const kUsage =
    "usage: identity-service --api-key KEY [--api-key KEY...] [--cert FILE --key FILE]"
    " [--tls-host NAME...] [--token-lifetime SECONDS] [--project ID] [--state FILE]";
const char* const kDescription =
    "The loopback identity toolkit and secure-token service. It serves on a free\n"
    "local port, accepting the API keys given, and prints its address, the\n"
    "certificate to trust (made in a folder under TMPDIR, removed when it ends,\n"
    "unless --cert and --key give one; with --tls-host names, a test authority's),\n"
    "the public key that checks its ID tokens (\"token key: FILE\") and its project\n"
    "(--project, default morvi-local). With --state FILE it keeps its accounts,\n"
    "refresh tokens and signing key in FILE, so they outlive it. Requests are\n"
    "logged to standard error with every secret masked. Runs until interrupted.\n";

int usage(const std::string& arg) {
  return services::refuseArgument(kProgram, arg, kUsage);
}

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  services::IdentityService::Options options;
  std::vector<std::string> tlsHosts;
  std::string stateFile;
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
      if (!end || *end) return usage(arg + " " + value);
    } else if (arg == "--project" && (value = next()) && *value) {
      options.projectID = value;
    } else if (arg == "--state" && (value = next()) && *value) {
      stateFile = value;
    } else {
      return usage(arg);
    }
  }
  if (options.apiKeys.empty()) {
    std::cerr << "identity-service: --api-key is needed\n" << kUsage << std::endl;
    return 2;
  }
  if (options.certificateFile.empty() != options.privateKeyFile.empty()) {
    std::cerr << "identity-service: --cert and --key go together\n" << kUsage << std::endl;
    return 2;
  }
  auto folder = services::makeProgramFolder(kProgram);
  if (!folder) return 1;
  if (options.certificateFile.empty() && !tlsHosts.empty()) {
    auto authority = services::TestCertificateAuthority::make(*folder);
    auto leaf = authority ? authority->issue(tlsHosts, "identity") : std::nullopt;
    if (!leaf) {
      std::cerr << "identity-service: cannot make a certificate in " << *folder << std::endl;
      return 1;
    }
    options.certificateFile = leaf->certificateFile;
    options.privateKeyFile = leaf->privateKeyFile;
    std::cout << "trusted authority: " << authority->certificateFile() << std::endl;
  }
  if (options.certificateFile.empty()) {
    auto identity = services::SelfSignedCertificate::make(*folder);
    if (!identity) {
      std::cerr << "identity-service: cannot make a certificate in " << *folder << std::endl;
      return 1;
    }
    options.certificateFile = identity->certificateFile;
    options.privateKeyFile = identity->privateKeyFile;
    std::cout << "certificate: " << identity->certificateFile << std::endl;
  }
  options.log = [](const std::string& line) { std::cerr << line << std::endl; };

  // Never destroyed: the end steps stop it.
  static auto& service = *new services::IdentityService(options);
  if (!stateFile.empty()) {
    std::string error;
    if (!service.useStateFile(stateFile, &error)) {
      std::cerr << "identity-service: cannot keep the state in " << stateFile << ": " << error
                << std::endl;
      return 1;
    }
  }
  const std::string keyFile = *folder + "/token-key.pem";
  {
    std::ofstream key(keyFile);
    key << service.publicKeyPEM();
    if (!key.flush()) {
      std::cerr << "identity-service: cannot write " << keyFile << std::endl;
      return 1;
    }
  }
  if (!service.start()) {
    std::cerr << "identity-service: cannot start\n";
    return 1;
  }
  services::stopWhenEnding(service);
  std::cout << "token key: " << keyFile << "\n"
            << "project: " << service.projectID() << "\n";
  if (!stateFile.empty()) std::cout << "state: " << stateFile << "\n";
  std::cout << "identity service at " << service.baseURL() << std::endl;
  services::waitUntilInterrupted();
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
