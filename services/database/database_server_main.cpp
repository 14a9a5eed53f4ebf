// morvi-database-server --port N [--tls] [--host NAME]... [--data FILE.json]
//                       [--publish FILE.json] [--files DIR]
//                       [--identity-key PUBLIC.pem --identity-project ID]
//
// Serves the loopback database on 127.0.0.1 until interrupted. With --tls it
// makes a test certificate authority and a certificate for localhost,
// 127.0.0.1 and every --host name in a temporary folder and prints where the
// authority file is, so a client can trust it (MORVI_EXTRA_CA_FILE).
//
// --data loads {"<namespace>": tree, ...} at start. --publish writes
// {"<namespace>": {"<path>": value, ...}, ...} as a client's writes would,
// one second after the first client listens: the way an operator changes
// data while an app watches. --files answers plain GET requests for the
// files of DIR (see DatabaseServer::Options::filesDirectory). --identity-key
// and --identity-project let "auth" accept the identity service's ID tokens
// (see DatabaseServer::Options::identityPublicKeyPEM). The certificate folder
// goes when the program ends, however it ends.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/JSON.h"
#include "services/database/DatabaseServer.h"
#include "services/http/StandInProgram.h"
#include "services/http/TestCertificateAuthority.h"

namespace {
const char* const kProgram = "morvi-database-server";
const char* const kUsage =
    "usage: morvi-database-server --port N [--tls] [--host NAME]... "
    "[--data FILE.json] [--publish FILE.json] [--files DIR] "
    "[--identity-key PUBLIC.pem --identity-project ID]";
const char* const kDescription =
    "The loopback realtime database server. It serves on 127.0.0.1 port N (0: a\n"
    "free one) and prints \"serving on URL\". With --tls it makes a test authority\n"
    "and a certificate for localhost, 127.0.0.1 and every --host name in a folder\n"
    "under TMPDIR (removed when it ends) and prints \"trusted authority: FILE\".\n"
    "--data loads {\"<namespace>\": tree} at start; --publish writes\n"
    "{\"<namespace>\": {\"<path>\": value}} a second after the first client listens;\n"
    "--files answers plain GET requests for the files of DIR; --identity-key and\n"
    "--identity-project accept the identity service's ID tokens (its \"token key\"\n"
    "and \"project\"). Runs until interrupted.\n";

int usage(const std::string& arg) {
  return services::refuseArgument(kProgram, arg, kUsage);
}

// {"<namespace>": {"<path>": value}} from a JSON file; nullopt when it is
// unreadable or of another shape.
std::optional<os::Dictionary> readPublishFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  os::ErrorPtr error;
  os::Value v = os::JSON::parse(text.str(), {}, &error);
  if (error || !v.isDictionary()) return std::nullopt;
  for (const auto& [ns, writes] : *v.getDictionary())
    if (!writes.isDictionary()) return std::nullopt;
  return *v.getDictionary();
}

// The system's reason a file cannot be opened for reading, or "" when it can.
std::string unreadable(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return in ? std::string() : std::strerror(errno);
}

int run(int argc, char** argv) {
  if (auto answered = services::answerVersionOrHelp(argc, argv, kProgram, kUsage, kDescription))
    return *answered;
  services::DatabaseServer::Options options;
  bool tls = false;
  std::string dataFile;
  std::string publishFile;
  std::vector<std::string> hostNames{"localhost"};
  bool havePort = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      const char* value = argv[++i];
      long p = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || p < 0 || p > 65535) {
        std::fprintf(stderr,
                     "morvi-database-server: --port needs a number from 0 to 65535, not %s\n",
                     value);
        return 2;
      }
      options.port = static_cast<uint16_t>(p);
      havePort = true;
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--data" && i + 1 < argc) {
      dataFile = argv[++i];
    } else if (arg == "--publish" && i + 1 < argc) {
      publishFile = argv[++i];
    } else if (arg == "--host" && i + 1 < argc) {
      hostNames.emplace_back(argv[++i]);
    } else if (arg == "--files" && i + 1 < argc) {
      options.filesDirectory = argv[++i];
    } else if (arg == "--identity-key" && i + 1 < argc) {
      const char* file = argv[++i];
      std::ifstream in(file);
      std::stringstream pem;
      if (in) pem << in.rdbuf();
      if (!in) {
        std::fprintf(stderr,
                     "morvi-database-server: cannot read the identity service's key %s: %s\n", file,
                     std::strerror(errno));
        return 1;
      }
      if (pem.str().empty()) {
        std::fprintf(stderr, "morvi-database-server: the identity service's key %s is empty\n",
                     file);
        return 1;
      }
      options.identityPublicKeyPEM = pem.str();
    } else if (arg == "--identity-project" && i + 1 < argc) {
      options.identityProjectID = argv[++i];
    } else {
      return usage(arg);
    }
  }
  if (!havePort) {
    std::fprintf(stderr, "morvi-database-server: --port is needed\n%s\n", kUsage);
    return 2;
  }
  // The authority is named once the server listens: a server that cannot
  // start removes its folder as it ends.
  std::string authorityFile;
  if (tls) {
    auto folder = services::makeProgramFolder(kProgram);
    if (!folder) return 1;
    auto ca = services::TestCertificateAuthority::make(*folder);
    auto leaf = ca ? ca->issue(hostNames, "server") : std::nullopt;
    if (!leaf) {
      std::fprintf(stderr, "morvi-database-server: cannot make the test certificates in %s\n",
                   folder->c_str());
      return 1;
    }
    options.certificateFile = leaf->certificateFile;
    options.privateKeyFile = leaf->privateKeyFile;
    authorityFile = ca->certificateFile();
  }
  // Never destroyed: the end steps stop it.
  static auto& server = *new services::DatabaseServer(options);
  if (!dataFile.empty() && !server.loadFile(dataFile)) {
    const std::string reason = unreadable(dataFile);
    std::fprintf(stderr, "morvi-database-server: cannot read %s: %s\n", dataFile.c_str(),
                 reason.empty() ? "not a JSON object of namespaces" : reason.c_str());
    return 1;
  }
  std::optional<os::Dictionary> publish;
  if (!publishFile.empty() && !(publish = readPublishFile(publishFile))) {
    const std::string reason = unreadable(publishFile);
    std::fprintf(
        stderr, "morvi-database-server: cannot read %s: %s\n", publishFile.c_str(),
        reason.empty() ? "not a JSON object of namespaces, each of paths" : reason.c_str());
    return 1;
  }
  if (!server.start()) {
    std::fprintf(stderr, "morvi-database-server: cannot listen on port %u: %s%s\n",
                 unsigned(options.port), server.startError().c_str(),
                 options.port != 0 ? " (--port 0 takes a free one)" : "");
    return 1;
  }
  services::stopWhenEnding(server);
  if (!authorityFile.empty()) std::printf("trusted authority: %s\n", authorityFile.c_str());
  std::printf("serving on %s\n", server.baseURL().c_str());
  std::fflush(stdout);
  if (!publish) services::waitUntilInterrupted();
  // Polls for the first listen while a publication is due.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> publishAt;
  while (publish) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!publishAt && !server.listens().empty()) publishAt = Clock::now() + std::chrono::seconds(1);
    if (publishAt && Clock::now() >= *publishAt) {
      for (const auto& [ns, writes] : *publish)
        for (const auto& [path, value] : *writes.getDictionary()) server.write(ns, path, value);
      std::printf("published %s\n", publishFile.c_str());
      std::fflush(stdout);
      publish.reset();
    }
  }
  services::waitUntilInterrupted();
}
}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitOnSignals();
  os::dispatch::exitProcess(run(argc, argv));
}
