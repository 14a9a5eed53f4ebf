// The database client's wire against Boost.Beast, measured in the same run.
//
//  - Frame reading: a 64 MiB stream of data frames, half masked (as a server
//    receives them) and half unmasked (as a client receives them), text and
//    binary, many of them fragmented, fed in 16 KiB pieces.
//    BM_ReadFrames_Beast reads the same bytes with Beast's websocket stream
//    (server role for the masked half, client role for the unmasked half)
//    over an in-memory stream: the reference. Goal: ours <= 1.5x Beast.
//  - Pipelined writes: 10,000 small puts over TLS to the loopback database
//    server, all acknowledged. BM_PipelinedPuts_Beast sends the same request
//    messages over a bare Beast websocket client and reads the 10,000
//    replies: the reference. Goal: ours <= 2x Beast.
//
// bench-deps: rudivoze_database services ssl crypto
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "Rudivoze/Database/realtime/FSRFrameReader.h"
#include "Rudivoze/Database/realtime/FSRFrameWriter.h"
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

// Times frame parsing in memory and acknowledged puts through a loopback server, each beside a
// Boost.Beast counterpart doing the same work. makeStream builds the byte streams, and Streams
// keeps them with their message counts, which tell the Beast loops when to stop and let the other
// reader's result be checked. MemoryStream takes the place of a socket and plays the opposite
// peer's handshake before it hands out frames. For the puts, Loopback sets up one server,
// certificate and hosts file that both benchmarks share, and this must happen before either client
// connects.
constexpr size_t kHalf = 32u * 1024 * 1024;
constexpr size_t kPiece = 16 * 1024;

// Mixed data frames of `total` bytes, masked or not; fragmented messages of
// 1 to 8 frames, payloads from a few bytes to 64 KiB, text (ASCII and
// multi-byte UTF-8) and binary.
std::string makeStream(bool masked, size_t total, size_t* messages) {
  // Fixed seeds give the same bytes on every run, so timings stay comparable; the two halves
  // differ because their seeds do.
  std::mt19937 rng(masked ? 11 : 17);
  std::string out;
  out.reserve(total + 100000);
  *messages = 0;
  const std::string euro = "\xE2\x82\xAC";
  // The size is checked only between messages, so the stream ends on a complete message and may
  // run past `total`.
  while (out.size() < total) {
    const bool text = rng() % 2 == 0;
    const int frames = 1 + int(rng() % 8);
    for (int f = 0; f < frames; ++f) {
      // One frame in four has 2,000 to 63,999 bytes, the others 10 to 509. This covers both the
      // 7-bit and the 16-bit length forms of the websocket header; the 64-bit form does not occur.
      size_t len = rng() % 4 == 0 ? 2000 + rng() % 62000 : 10 + rng() % 500;
      std::string payload;
      payload.reserve(len + 4);
      if (text) {
        // Whole characters are appended, so each text frame is valid UTF-8 by itself. The
        // three-byte euro sign can overshoot `len` by two bytes, which the reserve above allows
        // for.
        while (payload.size() < len)
          payload += (rng() % 16 == 0) ? euro : std::string(1, char('a' + rng() % 26));
      } else {
        for (size_t i = 0; i < len; ++i) payload.push_back(char(rng()));
      }
      // Only the first frame names the type (1 text, 2 binary); continuations carry opcode 0. A
      // three-frame text message thus has opcodes 1, 0, 0, with FIN on the last.
      const uint8_t op = f == 0 ? (text ? 1 : 2) : 0;
      const bool fin = f == frames - 1;
      if (masked) {
        uint8_t key[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        std::string frame;
        FSRFrameWriter::appendFrame(frame, op, payload, key);
        // appendFrame takes no FIN argument, so the top bit of the first header byte is cleared
        // afterwards: 0x81 becomes 0x01. Masking covers the payload alone, so the header can still
        // be edited. The separate string keeps that byte at index 0.
        if (!fin) frame[0] = char(uint8_t(frame[0]) & 0x7F);
        out += frame;
      } else {
        FSRFrameWriter::appendUnmaskedFrame(out, op, payload, fin);
      }
    }
    ++*messages;
  }
  return out;
}

// Holds both halves for the whole process. The first call to get() builds them, and the benchmarks
// make that call ahead of their timed loops, so generation is not measured.
struct Streams {
  std::string masked, unmasked;
  size_t maskedMessages = 0, unmaskedMessages = 0;
  static const Streams& get() {
    static Streams s = [] {
      Streams s;
      s.masked = makeStream(true, kHalf, &s.maskedMessages);
      s.unmasked = makeStream(false, kHalf, &s.unmaskedMessages);
      return s;
    }();
    return s;
  }
};

// Tallies whole messages and payload bytes. A protocol error aborts the process, so a reader that
// gives up early cannot pass for a fast one; control frames are ignored because makeStream writes
// none.
struct Counter : FSRFrameReader::Delegate {
  size_t messages = 0, bytes = 0;
  void onMessage(bool, std::string payload) override {
    ++messages;
    bytes += payload.size();
  }
  void onControlFrame(uint8_t, std::string) override {}
  void onProtocolError(int, std::string reason) override { std::abort(); }
};

void BM_ReadFrames_Ours(benchmark::State& state) {
  const Streams& s = Streams::get();
  for (auto _ : state) {
    Counter counter;
    for (const std::string* stream : {&s.masked, &s.unmasked}) {
      // Each half gets a fresh reader, so no parsing state passes from masked to unmasked input.
      // Pieces are cut without regard to frame borders, so a header or payload may be split
      // between two consume calls.
      FSRFrameReader reader(&counter, FSRFrameReader::kDefaultMaxMessageSize, true);
      const auto* p = reinterpret_cast<const uint8_t*>(stream->data());
      for (size_t at = 0; at < stream->size(); at += kPiece)
        reader.consume(p + at, std::min(kPiece, stream->size() - at));
    }
    if (counter.messages != s.maskedMessages + s.unmaskedMessages) std::abort();
    benchmark::DoNotOptimize(counter.bytes);
  }
  // Counts wire bytes, headers included, exactly as the Beast benchmark does, so the two rates
  // compare directly.
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(s.masked.size() + s.unmasked.size()));
}
BENCHMARK(BM_ReadFrames_Ours)->Unit(benchmark::kMillisecond);

// An in-memory stream: reads hand out the prepared bytes in 16 KiB pieces
// (after an optional handshake reply made from what was written); writes are
// kept only until the handshake is answered.
class MemoryStream {
 public:
  using executor_type = net::io_context::executor_type;
  // Both pointers are borrowed: the io_context and the input string must outlive the stream.
  MemoryStream(net::io_context& ioc, const std::string* input, bool answerHandshake)
      : ioc_(&ioc), input_(input), answerHandshake_(answerHandshake) {}
  executor_type get_executor() { return ioc_->get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    // The reply is made at the first read, not earlier, because it depends on the key in the
    // client's request, which handshake() has written by then. The flag makes this happen once.
    if (answerHandshake_ && !answered_) {
      answered_ = true;
      prefix_ = handshakeReply();
    }
    // Handshake bytes go out before any frame and never share a read with them. prefixAt_ lets a
    // small caller buffer take them in several reads.
    if (prefixAt_ < prefix_.size()) {
      size_t n = net::buffer_copy(
          buffers, net::buffer(prefix_.data() + prefixAt_, prefix_.size() - prefixAt_));
      prefixAt_ += n;
      return n;
    }
    if (at_ >= input_->size()) {
      ec = net::error::eof;
      return 0;
    }
    // A read gives at most 16 KiB, or less when the caller's buffers are smaller; at_ advances by
    // what was really copied, so nothing is skipped.
    size_t left = std::min(kPiece, input_->size() - at_);
    size_t n = net::buffer_copy(buffers, net::buffer(input_->data() + at_, left));
    at_ += n;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    // Once the reply is made, later writes are dropped but still reported as fully written, so the
    // caller never retries.
    if (!answered_) {
      for (auto b : beast::buffers_range_ref(buffers))
        written_.append(static_cast<const char*>(b.data()), b.size());
    }
    return net::buffer_size(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
  // Server role: the client's upgrade request comes first.
  void setPrefix(std::string prefix) { prefix_ = std::move(prefix); }

 private:
  // Computes the accept value of RFC 6455: SHA-1 over the client's key and the protocol's fixed
  // GUID, in Base64. The header name with its colon and space is 19 characters, and a 16-byte key
  // takes 24 in Base64. The 20-byte digest becomes 28 characters plus a terminating zero, well
  // within `accept`. Beast's client refuses the handshake if the value differs.
  std::string handshakeReply() {
    auto at = written_.find("Sec-WebSocket-Key: ");
    std::string key = written_.substr(at + 19, 24) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
    char accept[64];
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), d, sizeof d);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(accept, size_t(n)) + "\r\n\r\n";
  }

  net::io_context* ioc_;
  const std::string* input_;
  bool answerHandshake_;
  bool answered_ = false;
  std::string written_;
  std::string prefix_;
  size_t prefixAt_ = 0;
  size_t at_ = 0;
};

// Closing an in-memory stream has nothing to tear down.
void teardown(beast::role_type, MemoryStream&, beast::error_code& ec) {
  // Beast finds this overload through the type of its stream argument, so it has to stay in
  // MemoryStream's namespace.
  ec = {};
}
// The counterpart for asynchronous closes; the benchmark makes only blocking calls, which do not
// go through it.
template <class Handler>
void async_teardown(beast::role_type, MemoryStream&, Handler&&) {}

void BM_ReadFrames_Beast(benchmark::State& state) {
  const Streams& s = Streams::get();
  net::io_context ioc;
  for (auto _ : state) {
    size_t messages = 0, bytes = 0;
    {
      // Server role: masked frames, after the client's upgrade request.
      websocket::stream<MemoryStream> ws(ioc, &s.masked, false);
      // Must be set before accept(), which reads the upgrade request from the stream.
      ws.next_layer().setPrefix(
          "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      ws.read_message_max(FSRFrameReader::kDefaultMaxMessageSize);
      ws.accept();
      beast::flat_buffer buffer;
      // Reads exactly the known number of messages; one more would meet the end of the input and
      // throw.
      for (size_t i = 0; i < s.maskedMessages; ++i) {
        ws.read(buffer);
        bytes += buffer.size();
        // read() appends to the buffer, so without this messages of 10 and 20 bytes would be
        // counted as 10 and then 30.
        buffer.consume(buffer.size());
        ++messages;
      }
    }
    {
      // Client role: unmasked frames, after the server's handshake reply.
      websocket::stream<MemoryStream> ws(ioc, &s.unmasked, true);
      ws.read_message_max(FSRFrameReader::kDefaultMaxMessageSize);
      // Host and target are arbitrary here, as handshakeReply looks only at the key.
      ws.handshake("x", "/");
      beast::flat_buffer buffer;
      for (size_t i = 0; i < s.unmaskedMessages; ++i) {
        ws.read(buffer);
        bytes += buffer.size();
        buffer.consume(buffer.size());
        ++messages;
      }
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) *
                          int64_t(s.masked.size() + s.unmasked.size()));
}
BENCHMARK(BM_ReadFrames_Beast)->Unit(benchmark::kMillisecond);

// ---- pipelined writes over TLS -----------------------------------------------------

constexpr int kPuts = 10000;
// The name in the certificate, in the hosts file and in the TLS checks; all of them must agree for
// a connection to succeed.
constexpr const char* kHost = "bench.db.test";

struct Loopback {
  std::string dir;
  std::optional<services::TestCertificateAuthority> ca;
  std::unique_ptr<services::DatabaseServer> server;
  static Loopback& get() {
    static Loopback l = [] {
      Loopback l;
      // mkdtemp writes the final name over the X characters, so the pattern has to be a modifiable
      // string.
      std::string pattern = bench::scratchFolder() + "/rdb-bench-XXXXXX";
      l.dir = mkdtemp(pattern.data());
      l.ca = services::TestCertificateAuthority::make(l.dir);
      auto leaf = l.ca->issue({kHost}, "server");
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the resolver is pointed at it.
      std::ofstream(l.dir + "/hosts") << "127.0.0.1 " << kHost << "\n";
      os::net::Resolver::setHostsFile(l.dir + "/hosts");
      services::DatabaseServer::Options o;
      o.certificateFile = leaf->certificateFile;
      o.privateKeyFile = leaf->privateKeyFile;
      l.server = std::make_unique<services::DatabaseServer>(o);
      l.server->start();
      return l;
    }();
    return l;
  }
};

// Builds one put without its outer envelope. Put 205 writes the value 205 to /bench/5, so the puts
// cycle over 100 paths; `r` is the number by which a reply is matched.
os::Value putRequest(int64_t r, int i) {
  return os::Dictionary{
      {"r", r},
      {"a", "p"},
      {"b", os::Dictionary{{"p", "/bench/" + std::to_string(i % 100)}, {"d", i}}}};
}

void BM_PipelinedPuts_Ours(benchmark::State& state) {
  Loopback& l = Loopback::get();
  FWebSocketTransportOptions transport;
  transport.extraCAFile = l.ca->certificateFile();
  // Set before the client is opened, so that the test authority's certificate is known when it
  // connects.
  FWebSocketTransportOptions::setCurrent(transport);
  auto worker = os::dispatch::Queue::serial("RudivozeWorker");
  auto repoInfo = std::make_shared<FRepoInfo>(
      std::string(kHost) + ":" + std::to_string(l.server->port()), true, "bench");
  auto config = std::make_shared<FIRDatabaseConfig>("default", nullptr);
  auto repo = std::make_shared<BenchNullConnectionDelegate>();
  auto conn = openBenchProtocolClient(repoInfo, worker, config, repo);
  for (auto _ : state) {
    // The callbacks hold a reference to this local, so the iteration may not end before all of
    // them have run; a timeout therefore aborts instead of leaving the loop.
    std::atomic<int> acked{0};
    // All puts are issued in one block on the worker queue. The wait comes after it, since waiting
    // inside would hold up the serial queue.
    worker->sync([&] {
      for (int i = 0; i < kPuts; ++i)
        conn->putData(i, "/bench/" + std::to_string(i % 100), std::nullopt,
                      [&](const std::string& s, const std::optional<std::string>&) {
                        if (s != "ok") std::abort();
                        ++acked;
                      });
    });
    os::dispatch::waitUntil([&] { return acked.load() == kPuts; }, 120);
    if (acked != kPuts) std::abort();
  }
  worker->sync([&] { conn.reset(); });
  state.SetItemsProcessed(int64_t(state.iterations()) * kPuts);
}
// Real time is used because much of the work happens outside the benchmark's own thread, where its
// CPU time would not show it.
BENCHMARK(BM_PipelinedPuts_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelinedPuts_Beast(benchmark::State& state) {
  Loopback& l = Loopback::get();
  net::io_context ioc;
  net::ssl::context ctx(net::ssl::context::tls_client);
  ctx.load_verify_file(l.ca->certificateFile());
  ctx.set_verify_mode(net::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, ctx);
  net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), l.server->port());
  beast::get_lowest_layer(ws).connect(ep);
  // Without this, Nagle's algorithm could hold back small messages and slow the reference.
  beast::get_lowest_layer(ws).socket().set_option(net::ip::tcp::no_delay(true));
  // The server name and the verify callback must be in place before the TLS handshake, which uses
  // both.
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), kHost);
  ws.next_layer().set_verify_callback(net::ssl::host_name_verification(kHost));
  ws.next_layer().handshake(net::ssl::stream_base::client);
  ws.handshake(std::string(kHost) + ":" + std::to_string(l.server->port()), "/.ws?v=5&ns=bench");
  ws.text(true);
  beast::flat_buffer buffer;
  ws.read(buffer);  // the server's handshake message
  buffer.consume(buffer.size());
  // Runs on across iterations, so request numbers never repeat on this connection: 1 to 10,000,
  // then from 10,001.
  int64_t r = 1;
  // The same messages the client sends, made ready beforehand.
  for (auto _ : state) {
    for (int i = 0; i < kPuts; ++i)
      ws.write(net::buffer(os::JSON::write(os::Dictionary{{"t", "d"}, {"d", putRequest(r++, i)}})));
    int replies = 0;
    while (replies < kPuts) {
      ws.read(buffer);
      os::Value m = os::JSON::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      // Only messages carrying a request number count as replies; anything else the server sends
      // is read and passed over.
      if (m["d"].find("r")) {
        if (m["d"]["b"]["s"].asString() != "ok") std::abort();
        ++replies;
      }
    }
  }
  // With an error code, a failed close does not throw after the measurement is done.
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPuts);
}
BENCHMARK(BM_PipelinedPuts_Beast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
