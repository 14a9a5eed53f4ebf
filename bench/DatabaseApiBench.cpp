// The database client's public interface against Boost.Beast and
// nlohmann-json, measured in the same run.
//
//  - Sequential writes: 1,000 setValue calls over TLS to the loopback
//    database server, each awaited for its acknowledgement before the next.
//    BM_SequentialRoundTrips_BeastEcho sends the same request messages one
//    at a time over a bare Beast websocket client to a Beast echo server on
//    the same kind of connection (TLS, loopback) and awaits each echo: the
//    reference. Goal: ours <= 1.5x the reference.
//    BM_SequentialRoundTrips_BeastToOurServer sends the same messages one at
//    a time over a bare Beast websocket client to our own loopback server
//    and awaits each acknowledgement: the like-for-like reference (the same
//    server work per write). Goal: ours <= 1.3x it.
//  - A 10 MB JSON tree sent by the server to a value event: the time from
//    observing the location to the value event. BM_ParseTree_Nlohmann parses
//    the same text with nlohmann-json: the reference. Goal: ours <= 2.5x.
//  - The same tree's peak memory: BM_LargeTreePeakMemory starts two child
//    processes (bench/probes/DatabaseMemoryProbe), one where our client
//    receives the tree up to its value event and one where nlohmann-json
//    reads and holds it, and reports how much each one's resident memory
//    grew at its peak. Goal: ours <= 2.5x nlohmann-json.
//
// bench-deps: rudivoze_database services ssl crypto
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "Rudivoze/Database/api/FIRDataSnapshot.h"
#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "bench/BenchFolder.h"
#include "bench/ProtocolClientBench.h"
#include "os/foundation/JSON.h"
#include "os/net/Resolver.h"
#include "services/database/DatabaseServer.h"
#include "services/http/TestCertificateAuthority.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr int kSequentialWrites = 1000;
constexpr const char* kApiBenchHost = "api-bench.db.test";
constexpr const char* kApiBenchNamespace = "api-bench";
// The large tree lives in a namespace of its own, so the server's handling
// of the small writes does not depend on it.
constexpr const char* kApiBenchBigNamespace = "api-bench-big";

struct ApiLoopback {
  std::string dir;
  std::optional<services::TestCertificateAuthority> ca;
  std::optional<services::TestCertificateAuthority::Leaf> leaf;
  std::unique_ptr<services::DatabaseServer> server;
  std::string bigTreeText;
  static ApiLoopback& get() {
    static ApiLoopback l = [] {
      ApiLoopback l;
      std::string pattern = bench::scratchFolder() + "/rdb-api-bench-XXXXXX";
      l.dir = mkdtemp(pattern.data());
      l.ca = services::TestCertificateAuthority::make(l.dir);
      l.leaf = l.ca->issue({kApiBenchHost}, "server");
      std::ofstream(l.dir + "/hosts") << "127.0.0.1 " << kApiBenchHost << "\n";
      os::net::Resolver::setHostsFile(l.dir + "/hosts");
      services::DatabaseServer::Options o;
      o.certificateFile = l.leaf->certificateFile;
      o.privateKeyFile = l.leaf->privateKeyFile;
      l.server = std::make_unique<services::DatabaseServer>(o);
      l.server->start();
      FWebSocketTransportOptions transport;
      transport.extraCAFile = l.ca->certificateFile();
      FWebSocketTransportOptions::setCurrent(transport);
      // About 10 MB: records of a few fields, numbers and texts.
      std::mt19937 rng(5);
      os::Dictionary tree;
      size_t approx = 0;
      for (int i = 0; approx < 10u * 1024 * 1024; ++i) {
        std::string text(40 + rng() % 80, 'a' + char(rng() % 26));
        os::Dictionary record{{"name", "user" + std::to_string(i)},
                              {"score", int64_t(rng() % 100000)},
                              {"ratio", double(rng() % 1000) / 7.0},
                              {"note", text},
                              {"active", rng() % 2 == 0}};
        approx += text.size() + 90;
        tree["r" + std::to_string(i)] = std::move(record);
      }
      l.bigTreeText = os::JSON::write(os::Value(tree));
      std::ofstream(l.dir + "/big.json", std::ios::binary) << l.bigTreeText;
      l.server->setData(kApiBenchBigNamespace, "/big", os::Value(std::move(tree)));
      return l;
    }();
    return l;
  }
};

std::shared_ptr<FIRDatabase> openApiBenchDatabase(const std::string& session,
                                                  const char* ns = kApiBenchNamespace) {
  ApiLoopback& l = ApiLoopback::get();
  auto info = std::make_shared<FRepoInfo>(
      std::string(kApiBenchHost) + ":" + std::to_string(l.server->port()), true, ns);
  auto config = std::make_shared<FIRDatabaseConfig>(
      session, std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  auto database = std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), info, config);
  // Connected before timing starts.
  auto seen = std::make_shared<std::atomic<bool>>(false);
  database->reference()
      .child(".info/connected")
      .observeEventType(FIRDataEventTypeValue, [seen](const FIRDataSnapshot& s) {
        if (s.value().asBool()) *seen = true;
      });
  if (!os::dispatch::waitUntil([&] { return seen->load(); }, 30)) std::abort();
  return database;
}

void BM_SequentialWrites_Ours(benchmark::State& state) {
  auto database = openApiBenchDatabase("bench-sequential");
  auto ref = database->reference().child("sequential");
  for (auto _ : state) {
    for (int i = 0; i < kSequentialWrites; ++i) {
      std::atomic<bool> done{false};
      ref.child(std::to_string(i % 100))
          .setValue(i, [&](const os::ErrorPtr& e, const FIRDatabaseReference&) {
            if (e) std::abort();
            done = true;
          });
      if (!os::dispatch::waitUntil([&] { return done.load(); }, 30)) std::abort();
    }
  }
  FRepoManager::disposeRepos(database->config());
  state.SetItemsProcessed(int64_t(state.iterations()) * kSequentialWrites);
}
BENCHMARK(BM_SequentialWrites_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Beast websocket echo server over TLS on a thread of its own, for one
// client connection.
class BeastEchoServer {
 public:
  explicit BeastEchoServer(const ApiLoopback& l)
      : ssl_(net::ssl::context::tls_server),
        acceptor_(ioc_, {net::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain_file(l.leaf->certificateFile);
    ssl_.use_private_key_file(l.leaf->privateKeyFile, net::ssl::context::pem);
    thread_ = std::thread([this] {
      try {
        net::ip::tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        socket.set_option(net::ip::tcp::no_delay(true));
        websocket::stream<beast::ssl_stream<net::ip::tcp::socket>> ws(std::move(socket), ssl_);
        ws.next_layer().handshake(net::ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        for (;;) {
          ws.read(buffer);
          ws.text(ws.got_text());
          ws.write(buffer.data());
          buffer.consume(buffer.size());
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~BeastEchoServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  net::ssl::context ssl_;
  net::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A bare Beast websocket client over TLS to 127.0.0.1:`port` (the request
// for `target` with `host`) sends the messages our client sends for
// kSequentialWrites writes, one at a time, each awaited for its answer.
// `greeted`: the server speaks first (our server's handshake message).
void sequentialRoundTripsOverBeast(benchmark::State& state, uint16_t port, const std::string& host,
                                   const std::string& target, bool greeted) {
  ApiLoopback& l = ApiLoopback::get();
  {
    net::io_context ioc;
    net::ssl::context ctx(net::ssl::context::tls_client);
    ctx.load_verify_file(l.ca->certificateFile());
    ctx.set_verify_mode(net::ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
    beast::get_lowest_layer(ws).connect({net::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), kApiBenchHost);
    ws.next_layer().set_verify_callback(net::ssl::host_name_verification(kApiBenchHost));
    ws.next_layer().handshake(net::ssl::stream_base::client);
    ws.handshake(host, target);
    ws.text(true);
    beast::flat_buffer buffer;
    if (greeted) {
      ws.read(buffer);
      buffer.consume(buffer.size());
    }
    int64_t r = 1;
    for (auto _ : state) {
      for (int i = 0; i < kSequentialWrites; ++i) {
        // The message our client sends for one write.
        const std::string message = os::JSON::write(os::Dictionary{
            {"t", "d"},
            {"d",
             os::Dictionary{{"r", r++},
                            {"a", "p"},
                            {"b", os::Dictionary{{"p", "/sequential/" + std::to_string(i % 100)},
                                                 {"d", i}}}}}});
        ws.write(net::buffer(message));
        ws.read(buffer);  // the echo, or the acknowledgement (nothing listens)
        buffer.consume(buffer.size());
      }
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSequentialWrites);
}

void BM_SequentialRoundTrips_BeastEcho(benchmark::State& state) {
  BeastEchoServer echo(ApiLoopback::get());
  sequentialRoundTripsOverBeast(state, echo.port(), kApiBenchHost, "/", false);
}
BENCHMARK(BM_SequentialRoundTrips_BeastEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SequentialRoundTrips_BeastToOurServer(benchmark::State& state) {
  const uint16_t port = ApiLoopback::get().server->port();
  sequentialRoundTripsOverBeast(state, port,
                                std::string(kApiBenchHost) + ":" + std::to_string(port),
                                std::string("/.ws?v=5&ns=") + kApiBenchNamespace, true);
}
BENCHMARK(BM_SequentialRoundTrips_BeastToOurServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LargeTreeToValueEvent_Ours(benchmark::State& state) {
  auto database = openApiBenchDatabase("bench-large-tree", kApiBenchBigNamespace);
  auto ref = database->reference().child("big");
  for (auto _ : state) {
    std::atomic<bool> got{false};
    size_t children = 0;
    ref.observeEventType(FIRDataEventTypeValue, [&](const FIRDataSnapshot& s) {
      children = s.childrenCount();
      got = true;
    });
    if (!os::dispatch::waitUntil([&] { return got.load(); }, 120) || children == 0) std::abort();
    state.PauseTiming();
    // Forget the location, so the next observation loads it again.
    ref.removeAllObservers();
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    os::dispatch::drainMain();
    state.ResumeTiming();
  }
  FRepoManager::disposeRepos(database->config());
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(ApiLoopback::get().bigTreeText.size()));
}
BENCHMARK(BM_LargeTreeToValueEvent_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the memory probe beside this program with `args`; answers the growth
// of its resident memory at the peak, in bytes.
double probePeakGrowth(const std::vector<std::string>& args) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  std::string program(self, size_t(n));
  program = program.substr(0, program.rfind('/') + 1) + "DatabaseMemoryProbe";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ) != 0)
    std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t r;
  while ((r = read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(r));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long baseline = 0, growth = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%ld %ld", &baseline, &growth) != 2 || growth <= 0) {
    std::fprintf(stderr, "memory probe %s failed: %s\n", args[0].c_str(), text.c_str());
    std::abort();
  }
  return double(growth) * 1024;
}

void BM_LargeTreePeakMemory(benchmark::State& state) {
  ApiLoopback& l = ApiLoopback::get();
  double ours = 0, reference = 0;
  for (auto _ : state) {
    ours =
        probePeakGrowth({"ours", kApiBenchHost, std::to_string(l.server->port()),
                         l.ca->certificateFile(), l.dir + "/hosts", kApiBenchBigNamespace, "big"});
    reference = probePeakGrowth({"nlohmann", l.dir + "/big.json"});
  }
  state.counters["ours_MB"] = ours / 1e6;
  state.counters["nlohmann_MB"] = reference / 1e6;
  state.counters["ratio"] = ours / reference;
}
BENCHMARK(BM_LargeTreePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ParseTree_Nlohmann(benchmark::State& state) {
  const std::string& text = ApiLoopback::get().bigTreeText;
  for (auto _ : state) {
    nlohmann::json parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed.size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseTree_Nlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The same sequential writes one layer down, straight through the protocol
// client: shows how much of the time the layers above it add.
void BM_SequentialWrites_ProtocolClient(benchmark::State& state) {
  ApiLoopback& l = ApiLoopback::get();
  auto worker = FIRDatabaseQuery::sharedQueue();
  auto repoInfo = std::make_shared<FRepoInfo>(
      std::string(kApiBenchHost) + ":" + std::to_string(l.server->port()), true,
      kApiBenchNamespace);
  auto config = std::make_shared<FIRDatabaseConfig>(
      "bench-protocol", std::make_shared<FIRNoopAuthTokenProvider>(worker));
  auto repo = std::make_shared<BenchNullConnectionDelegate>();
  auto conn = openBenchProtocolClient(repoInfo, worker, config, repo);
  for (auto _ : state) {
    for (int i = 0; i < kSequentialWrites; ++i) {
      std::atomic<bool> done{false};
      worker->async([&, i] {
        conn->putData(i, "/sequential/" + std::to_string(i % 100), std::nullopt,
                      [&](const std::string& s, const std::optional<std::string>&) {
                        if (s != "ok") std::abort();
                        done = true;
                      });
      });
      if (!os::dispatch::waitUntil([&] { return done.load(); }, 30)) std::abort();
    }
  }
  worker->sync([&] { conn.reset(); });
  state.SetItemsProcessed(int64_t(state.iterations()) * kSequentialWrites);
}
BENCHMARK(BM_SequentialWrites_ProtocolClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
