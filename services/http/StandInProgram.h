// What the stand-in programs (the services run by a person) share.
//
// Every stand-in program's main() calls os::dispatch::exitOnSignals() first
// and ends through os::dispatch::exitProcess(): SIGINT and SIGTERM end it
// with 130 and 143, its own errors with 1, a bad command line with 2. What
// it made (a temporary folder, a running server) is undone by end steps it
// registers, so it goes on every ending.
//
// answerVersionOrHelp() answers "--version" ("<program> <project version>")
// and "--help" (the usage line, then the description) on standard output.
//
// makeProgramFolder() makes a fresh folder "<TMPDIR or /tmp>/<program>-XXXXXX"
// and registers an end step that removes it with everything in it. On
// failure it writes the reason, prefixed with the program's name, to
// standard error and answers nullopt.
//
// makeProgramCertificates() makes such a folder, a certificate authority in
// it (the file a client trusts) and a leaf for `hosts` and 127.0.0.1 named
// after the program. On failure it writes the reason, prefixed with the
// program's name, to standard error and answers nullopt.
//
// readOptions() reads a command line of "--name VALUE" options.
//
// startWithCertificates() is the start of a stand-in served over TLS with a
// throw-away authority: the certificates, the service made over them (never
// destroyed), configured, started, stopped by an end step, and the two lines
// "serving on URL" and "trusted authority: FILE" on standard output.
//
// stopWhenEnding() registers the end step that stops a started server.
//
// serveUntilInterrupted() calls `poll` about five times a second until the
// process ends; its last call runs as an end step (before the servers stop),
// so what arrived last is still logged. It never returns.
#pragma once

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/StandInServer.h"
#include "services/http/HttpStandIn.h"
#include "services/http/TestCertificateAuthority.h"

namespace services {

struct ProgramCertificates {
  std::string folder;
  std::string authorityFile;  // PEM of the authority, for clients to trust
  TestCertificateAuthority::Leaf leaf;
};

// The exit code for the command line: 0 after --version or --help (printed
// to standard output), nullopt when it holds neither.
std::optional<int> answerVersionOrHelp(int argc, char** argv, const std::string& program,
                                       const std::string& usage, const std::string& description);

// Says that `arg` is not an option the program knows (or lacks its value),
// then the usage line, on standard error; answers 2.
int refuseArgument(const std::string& program, const std::string& arg, const std::string& usage);

// The values of each option, in order, by name ("--host" -> {"a", "b"}).
using ProgramOptions = std::map<std::string, std::vector<std::string>>;

// Reads argv[1...] as "--name VALUE" pairs whose names are among `names`.
// Anything else (another word, a name without its value) is refused as
// refuseArgument() refuses it; the answer is then nullopt (exit with 2).
std::optional<ProgramOptions> readOptions(int argc, char** argv,
                                          const std::vector<std::string>& names,
                                          const std::string& program, const std::string& usage);

std::optional<std::string> makeProgramFolder(const std::string& program);

std::optional<ProgramCertificates> makeProgramCertificates(const std::string& program,
                                                           const std::vector<std::string>& hosts);

// `server` must outlive the process (a local of main() that never returns
// does).
void stopWhenEnding(StandInServer& server);

// Makes the certificates for `hosts`, then `Service(HttpStandIn::Options)`,
// calls `configure` on it, starts it and prints where it serves. Null after
// saying why on standard error (exit with 1).
template <class Service, class Configure>
Service* startWithCertificates(const std::string& program, const std::vector<std::string>& hosts,
                               Configure configure) {
  auto certificates = makeProgramCertificates(program, hosts);
  if (!certificates) return nullptr;
  const auto& leaf = certificates->leaf;
  // Never destroyed: the end steps stop it.
  auto* service = new Service(HttpStandIn::Options{leaf.certificateFile, leaf.privateKeyFile});
  configure(*service);
  if (!service->start()) {
    std::cerr << program << ": cannot start\n";
    return nullptr;
  }
  stopWhenEnding(*service);
  std::cout << "serving on " << service->baseURL() << "\n"
            << "trusted authority: " << certificates->authorityFile << "\n"
            << std::flush;
  return service;
}

[[noreturn]] void serveUntilInterrupted(const std::function<void()>& poll);

// Sleeps until the process ends (a signal ends it through the way out).
[[noreturn]] void waitUntilInterrupted();

}  // namespace services
