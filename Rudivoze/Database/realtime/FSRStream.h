// FSRStream: one TCP connection, optionally TLS, driven by the process-wide
// network thread ("com.rudivoze.database.NetworkThread"). It stands in for
// the phone's socket stream pair under the websocket client.
//
// What a caller may rely on:
//  - The host name goes through the settings' resolver (by default the
//    process's, so a hosts-file override applies) on a thread of its own: a
//    slow lookup holds up no other stream. One host has at most one lookup
//    thread at a time per resolver: streams that want it meanwhile share that
//    lookup's answer, so a resolver that hangs costs one thread however often
//    a connection is tried. Each address is tried in turn.
//  - TLS peers are always verified: the system's trust store plus the extra
//    authority file (settings, else the MORVI_EXTRA_CA_FILE environment
//    variable), and the certificate must name the host. Pinned certificates,
//    when given, are checked on top of that, never instead of it.
//  - Events come on the network thread, in order: OpenCompleted once the
//    connection (and TLS) is up, then BytesAvailable with the bytes read,
//    SpaceAvailable whenever the network thread has sent the last of the
//    bytes that write() could not hand to the socket at once (so after
//    write() while unwrittenBytes() is not 0, one follows once it is), and
//    at most one of ErrorOccurred / EndEncountered, after which nothing
//    follows.
//  - Once open, write() sends at once on the caller's thread when no earlier
//    bytes wait; the rest goes out from the network thread.
//  - Reading pauses while more than kMaxUnconsumedBytes delivered bytes are
//    not yet reported back through consumed(), so a fast peer cannot make the
//    reader queue without end. A peer that hangs up meanwhile costs no CPU:
//    its end is reported once reading resumes.
//  - Bytes waiting to be written are bounded by maxUnwrittenBytes: a write()
//    that would leave more waiting (a peer that stopped reading) fails the
//    stream with ErrorOccurred (kErrorDomain, kTooManyUnwrittenBytesCode)
//    and frees what waited.
//  - write(), consumed() and close() may be called from any thread. After
//    close() no event is delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"
#include "os/net/HostResolver.h"

struct FSRStreamSettings {
  std::string host;
  uint16_t port = 0;
  bool secure = false;
  // DER bytes of pinned certificates; when hasPinnedCertificates is set (even
  // with an empty list) one of them must appear in the server's chain.
  bool hasPinnedCertificates = false;
  std::vector<os::Data> pinnedCertificates;
  // PEM file of extra trusted authorities; empty = MORVI_EXTRA_CA_FILE.
  std::string extraCAFile;
  // Most bytes left waiting for the socket after a write().
  size_t maxUnwrittenBytes = 32u * 1024 * 1024;
  // Looks the host up; null = the process's resolver.
  std::shared_ptr<os::net::HostResolver> resolver = os::net::HostResolver::process();
};

class FSRStream : public std::enable_shared_from_this<FSRStream> {
 public:
  enum class Event { OpenCompleted, BytesAvailable, SpaceAvailable, ErrorOccurred, EndEncountered };
  using Handler = std::function<void(Event event, std::string bytes, os::ErrorPtr error)>;

  static constexpr size_t kMaxUnconsumedBytes = 4u * 1024 * 1024;
  // The error domain of pin failures and write failures.
  static constexpr const char* kErrorDomain = "com.rudivoze.database.websocket";
  static constexpr int64_t kInvalidServerCertCode = 23556;
  static constexpr int64_t kTooManyUnwrittenBytesCode = 2146;
  // Turns of the network thread's loop so far (tests: it must not spin).
  static uint64_t networkLoopTurnsForTesting();
  // Hosts being looked up right now, each by one thread (per resolver).
  static size_t lookupThreadsForTesting();

  static std::shared_ptr<FSRStream> create(FSRStreamSettings settings);
  ~FSRStream();

  // Starts connecting; the handler receives every event.
  void open(Handler handler);
  void write(std::string bytes);
  // Bytes written but not yet handed to the socket.
  size_t unwrittenBytes() const;
  void consumed(size_t bytes);
  void close();

  struct Impl;

 private:
  explicit FSRStream(FSRStreamSettings settings);
  std::shared_ptr<Impl> impl_;
};
