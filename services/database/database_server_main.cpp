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
// (see DatabaseServer::Options::identityPublicKeyPEM).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/JSON.h"
#include "services/database/DatabaseServer.h"
#include "services/http/TestCertificateAuthority.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: morvi-database-server --port N [--tls] [--host NAME]... "
               "[--data FILE.json] [--publish FILE.json] [--files DIR] "
               "[--identity-key PUBLIC.pem --identity-project ID]\n");
  return 2;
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
}  // namespace

int main(int argc, char** argv) {
  services::DatabaseServer::Options options;
  bool tls = false;
  std::string dataFile;
  std::string publishFile;
  std::vector<std::string> hostNames{"localhost"};
  bool havePort = false;
  // The certificate folder goes when the program ends, however it ends.
  struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } certificateFolder;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage();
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
      std::ifstream in(argv[++i]);
      std::stringstream pem;
      pem << in.rdbuf();
      if (!in || pem.str().empty()) {
        std::fprintf(stderr, "cannot read the identity service's key %s\n", argv[i]);
        return 1;
      }
      options.identityPublicKeyPEM = pem.str();
    } else if (arg == "--identity-project" && i + 1 < argc) {
      options.identityProjectID = argv[++i];
    } else {
      return usage();
    }
  }
  if (!havePort) return usage();
  if (tls) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvi-db-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot make a folder for the certificates\n");
      return 1;
    }
    certificateFolder.path = pattern;
    auto ca = services::TestCertificateAuthority::make(pattern);
    auto leaf = ca ? ca->issue(hostNames, "server") : std::nullopt;
    if (!leaf) {
      std::fprintf(stderr, "cannot make the test certificates\n");
      return 1;
    }
    options.certificateFile = leaf->certificateFile;
    options.privateKeyFile = leaf->privateKeyFile;
    std::printf("trusted authority: %s\n", ca->certificateFile().c_str());
  }
  services::DatabaseServer server(options);
  if (!dataFile.empty() && !server.loadFile(dataFile)) {
    std::fprintf(stderr, "cannot read %s (a JSON object of namespaces)\n", dataFile.c_str());
    return 1;
  }
  std::optional<os::Dictionary> publish;
  if (!publishFile.empty() && !(publish = readPublishFile(publishFile))) {
    std::fprintf(stderr, "cannot read %s (a JSON object of namespaces, each of paths)\n",
                 publishFile.c_str());
    return 1;
  }
  if (!server.start()) {
    std::fprintf(stderr, "cannot listen on port %u\n", unsigned(options.port));
    return 1;
  }
  std::printf("serving on %s\n", server.baseURL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // Polls for the first listen while a publication is due; otherwise sleeps
  // until a signal comes.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> publishAt;
  while (!stopRequested) {
    if (!publish) {
      pause();
      continue;
    }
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
  server.stop();
  os::dispatch::exitProcess(0);
}
