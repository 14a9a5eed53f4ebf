// A child process for the database memory benchmark: holds one large JSON
// document one way and prints how much its resident memory grew for it, as
// "<baseline kB> <peak kB>" (peak resident memory minus what was resident
// just before the document came).
//
//   DatabaseMemoryProbe nlohmann <file>
//       reads the file, then parses it with nlohmann-json and holds the tree.
//   DatabaseMemoryProbe ours <host> <port> <CA file> <hosts file> <namespace> <path>
//       connects our database client over TLS to the loopback server and
//       observes <path> until its value event has come.
//
// bench-deps: rudivoze_database ssl crypto
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/dispatch/Exit.h"
#include "os/net/Resolver.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

int report(long baseline) {
  std::printf("%ld %ld\n", baseline, statusKB("VmHWM") - baseline);
  return 0;
}

// The text is read before the baseline is taken: the reference is the tree
// alone (the stricter comparison for us, whose figure includes the text
// coming in).
int nlohmannSide(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long baseline = statusKB("VmRSS");
  nlohmann::json parsed = nlohmann::json::parse(text);
  std::string().swap(text);
  if (parsed.empty()) return 3;
  return report(baseline);
}

int oursSide(char** argv) {
  const std::string host = argv[0];
  const std::string port = argv[1];
  FWebSocketTransportOptions transport;
  transport.extraCAFile = argv[2];
  FWebSocketTransportOptions::setCurrent(transport);
  os::net::Resolver::setHostsFile(argv[3]);
  auto info = std::make_shared<FRepoInfo>(host + ":" + port, true, argv[4]);
  auto config = std::make_shared<FIRDatabaseConfig>(
      "memory-probe", std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  auto database = std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), info, config);
  auto connected = std::make_shared<std::atomic<bool>>(false);
  database->reference()
      .child(".info/connected")
      .observeEventType(FIRDataEventTypeValue, [connected](const FIRDataSnapshot& s) {
        if (s.value().asBool()) *connected = true;
      });
  if (!os::dispatch::waitUntil([&] { return connected->load(); }, 30)) return 4;
  const long baseline = statusKB("VmRSS");
  std::atomic<size_t> children{0};
  database->reference().child(argv[5]).observeEventType(
      FIRDataEventTypeValue, [&](const FIRDataSnapshot& s) { children = s.childrenCount(); });
  if (!os::dispatch::waitUntil([&] { return children.load() > 0; }, 120)) return 5;
  report(baseline);
  // The loopback server lives in the parent: leave without tearing the
  // connection down.
  os::dispatch::exitProcess(0);
}

}  // namespace

// Like every program of the project, it ends through the process's way out.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "nlohmann") == 0)
    os::dispatch::exitProcess(nlohmannSide(argv[2]));
  if (argc == 8 && std::strcmp(argv[1], "ours") == 0) os::dispatch::exitProcess(oursSide(argv + 2));
  std::fprintf(stderr,
               "usage: DatabaseMemoryProbe nlohmann <file> | ours <host> <port> <CA> "
               "<hosts> <namespace> <path>\n");
  os::dispatch::exitProcess(2);
}
