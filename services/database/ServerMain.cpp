// morvi-database-server --port N [--tls] [--data FILE.json]
//
// Serves the loopback database on 127.0.0.1 until interrupted. With --tls it
// makes a test certificate authority and a certificate for localhost and
// 127.0.0.1 in a temporary folder and prints where the authority file is, so
// a client can trust it (MORVI_EXTRA_CA_FILE).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "services/database/DatabaseServer.h"
#include "services/http/TestCertificateAuthority.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

int usage() {
  std::fprintf(stderr, "usage: morvi-database-server --port N [--tls] [--data FILE.json]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  services::DatabaseServer::Options options;
  bool tls = false;
  std::string dataFile;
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
    auto leaf = ca ? ca->issue({"localhost"}, "server") : std::nullopt;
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
  if (!server.start()) {
    std::fprintf(stderr, "cannot listen on port %u\n", unsigned(options.port));
    return 1;
  }
  std::printf("serving on %s\n", server.baseURL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!stopRequested) pause();
  server.stop();
  return 0;
}
