// The socket stream under a slow name lookup, a peer that stops reading and
// a peer that hangs up while the reader is paused: plain TCP on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "Rudivoze/Database/realtime/FSRStream.h"
#include "os/dispatch/Dispatch.h"
#include "tests/Rudivoze/Database/HoldingResolver.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using morvi_test::kDatabaseHost;
using morvi_test::kOtherHost;

using StreamListener = net_test::ListeningPort;

// What a stream reported, safe to read from the test thread.
struct StreamEvents {
  std::mutex mu;
  bool opened = false, ended = false;
  size_t bytes = 0;
  os::ErrorPtr error;
  FSRStream::Handler handler() {
    return [this](FSRStream::Event event, std::string data, os::ErrorPtr e) {
      std::lock_guard<std::mutex> g(mu);
      switch (event) {
        case FSRStream::Event::OpenCompleted:
          opened = true;
          break;
        case FSRStream::Event::BytesAvailable:
          bytes += data.size();
          break;
        case FSRStream::Event::ErrorOccurred:
          error = e;
          ended = true;
          break;
        case FSRStream::Event::EndEncountered:
          ended = true;
          break;
        default:
          break;
      }
    };
  }
  bool isOpen() {
    std::lock_guard<std::mutex> g(mu);
    return opened;
  }
  bool hasEnded() {
    std::lock_guard<std::mutex> g(mu);
    return ended;
  }
  size_t received() {
    std::lock_guard<std::mutex> g(mu);
    return bytes;
  }
};

std::shared_ptr<FSRStream> openPlain(const std::string& host, uint16_t port, StreamEvents& events,
                                     size_t maxUnwritten = 0,
                                     std::shared_ptr<os::net::HostResolver> resolver = nullptr) {
  FSRStreamSettings settings;
  settings.host = host;
  settings.port = port;
  if (maxUnwritten) settings.maxUnwrittenBytes = maxUnwritten;
  if (resolver) settings.resolver = std::move(resolver);
  auto stream = FSRStream::create(settings);
  stream->open(events.handler());
  return stream;
}

TEST(FSRStreamTest, ALookupHeldUpDoesNotStopAnotherStreamFromOpening) {
  morvi_test::LoopbackDatabase names;  // a hosts file naming both hosts
  StreamListener listener;
  // Both streams look up through it; only the other host's lookup is held.
  auto resolver = std::make_shared<morvi_test::HoldingResolver>(kOtherHost);
  StreamEvents slow, quick;
  auto first = openPlain(kOtherHost, listener.port(), slow, 0, resolver);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return resolver->inLookup() == 1; }, 20));
  auto second = openPlain(kDatabaseHost, listener.port(), quick, 0, resolver);
  const bool quickOpened = os::dispatch::waitUntil([&] { return quick.isOpen(); }, 20);
  const bool slowStillHeld = !slow.isOpen();
  resolver->release();
  EXPECT_TRUE(quickOpened);
  EXPECT_TRUE(slowStillHeld);
  EXPECT_TRUE(os::dispatch::waitUntil([&] { return slow.isOpen(); }, 20));
  first->close();
  second->close();
}

TEST(FSRStreamTest, APeerThatStopsReadingFailsTheStreamWithBoundedMemory) {
  StreamListener listener;  // accepts, never reads
  constexpr size_t kCap = 4u * 1024 * 1024;
  constexpr size_t kWrite = 1024 * 1024;
  StreamEvents events;
  auto stream = openPlain("127.0.0.1", listener.port(), events, kCap);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return events.isOpen(); }, 20));
  const int peer = listener.acceptOne();
  size_t most = 0;
  int writes = 0;
  // Enough to fill every buffer on the way many times over.
  for (; writes < 400 && !events.hasEnded(); ++writes) {
    stream->write(std::string(kWrite, 'x'));
    most = std::max(most, stream->unwrittenBytes());
  }
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return events.hasEnded(); }, 20)) << writes;
  EXPECT_LE(most, kCap + kWrite);
  std::lock_guard<std::mutex> g(events.mu);
  ASSERT_TRUE(events.error);
  EXPECT_EQ(events.error->domain, FSRStream::kErrorDomain);
  EXPECT_EQ(events.error->code, FSRStream::kTooManyUnwrittenBytesCode);
  EXPECT_EQ(stream->unwrittenBytes(), 0u);
  close(peer);
}

TEST(FSRStreamTest, APeerThatHangsUpWhileReadingIsPausedCostsNoTurns) {
  StreamListener listener;
  constexpr size_t kSent = FSRStream::kMaxUnconsumedBytes + 512 * 1024;
  StreamEvents events;
  auto stream = openPlain("127.0.0.1", listener.port(), events);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return events.isOpen(); }, 20));
  std::promise<void> hangUp;
  std::thread peer([&, hungUp = hangUp.get_future()]() mutable {
    const int fd = listener.acceptOne();
    std::string data(kSent, 'y');
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    hungUp.wait();
    // Hung up hard: the reader's side sees the hang-up at once.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  });
  // Nothing is consumed: reading pauses at the cap; then the peer goes.
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return events.received() >= FSRStream::kMaxUnconsumedBytes; }, 20));
  hangUp.set_value();
  peer.join();
  // Whatever the loop does about the hang-up it does at once; after that it
  // waits for something to happen.
  os::dispatch::waitUntil([] { return false; }, 0.2);
  const uint64_t before = FSRStream::networkLoopTurnsForTesting();
  os::dispatch::waitUntil([] { return false; }, 0.3);
  EXPECT_LT(FSRStream::networkLoopTurnsForTesting() - before, 20u);
  // Reading again: the stream comes to its end.
  stream->consumed(events.received());
  EXPECT_TRUE(os::dispatch::waitUntil([&] { return events.hasEnded(); }, 20));
}

}  // namespace
