// FSRStream::Impl: the state of one socket stream, shared by the stream's
// own calls (write, consumed, close: any thread) and the process's network
// thread, which drives the stream through its phases. Internal to the
// stream's units; nothing outside realtime/ includes it.
//
// What the two sides may rely on:
//  - Fields under "Shared with callers" are read and written under `mu`
//    only.
//  - Fields under "Network thread only" belong to the network thread, with
//    one exception: while `directWrites` is set, a write() on the caller's
//    thread uses the socket and the TLS session (and notes writeWantsRead)
//    under `mu`, as the network thread then does too. teardown() clears
//    `directWrites` first and waits out a send under way.
//  - start(), lookupFinished(), interest() and handle() run on the network
//    thread: start() once, in phase New; lookupFinished() while Resolving;
//    interest() says what to poll for, handle() takes what poll answered.
//  - emit() delivers nothing once close() was asked for; finish() tears the
//    stream down and delivers its one last event.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Rudivoze/Database/realtime/FSRLookups.h"
#include "Rudivoze/Database/realtime/FSRStream.h"
#include "os/foundation/Error.h"

// Where a stream's TLS BIO puts what it writes and reads from.
struct FSRStreamBioTarget {
  std::string* cipherOut;
  int fd;
};

struct FSRStream::Impl {
  enum class Phase { New, Resolving, Connecting, Handshaking, Open, Done };

  // The answer of a name lookup (FSRLookups); the network thread picks it
  // up when woken.
  using Lookup = FSRLookups::Lookup;

  explicit Impl(FSRStreamSettings s);
  ~Impl();

  FSRStreamSettings settings;

  // Shared with callers, under mu.
  mutable std::mutex mu;
  Handler handler;
  std::string out;
  size_t outOffset = 0;
  size_t unconsumed = 0;
  bool closeRequested = false;
  // Set by write() when too many bytes would wait; the network thread ends
  // the stream.
  bool overflowed = false;
  // Open: write() may hand bytes to the socket itself, on the caller's
  // thread, while no earlier bytes wait. The socket and TLS session are then
  // used under mu by whichever thread writes or reads.
  bool directWrites = false;
  // TLS bytes made but not yet on the socket, in order. A thread sends them
  // with the lock released (so a reader is not held up by a send), and only
  // one thread at a time: `cipherSending` marks it, `cipherInFlight` counts
  // what it took.
  std::string cipherOut;
  bool cipherSending = false;
  size_t cipherInFlight = 0;

  // Network thread only.
  Phase phase = Phase::New;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::vector<std::string> addresses;
  size_t nextAddress = 0;
  bool handshakeWantsWrite = false;
  bool readWantsWrite = false;
  bool writeWantsRead = false;
  bool hadOutput = false;
  // The peer hung up while reading was paused: the descriptor leaves the
  // poll set until reading resumes, so poll does not answer it without end.
  bool hangupSeen = false;
  // The TLS session holds bytes read ahead that were not read out yet:
  // poll would not report them, so the loop reads on without waiting.
  bool readAgain = false;
  std::shared_ptr<Lookup> lookup;
  std::vector<char> readBuffer;
  FSRStreamBioTarget bioTarget{&cipherOut, -1};

  // Frees the TLS session and the socket, once no direct write uses them.
  void teardown();
  // Hands an event to the handler, unless close() came first.
  void emit(Event event, std::string bytes = {}, os::ErrorPtr error = nullptr);
  // Ends the stream: torn down, then the one last event.
  void finish(Event event, os::ErrorPtr error = nullptr);
  // Ends the stream for a write() that left too many bytes waiting.
  void endOverflowed();

  // Starts the name lookup; `answered` runs once its answer is in.
  void start(std::function<void()> answered);
  void lookupFinished();
  bool tryConnectNext();
  void connected();
  void startTLS();
  void continueHandshake();
  bool checkPins();
  void onOpen();
  void readSome();
  void writeSome();
  bool writeDirectLocked(std::unique_lock<std::mutex>& lock);
  enum class Flush { Done, Waiting, Failed };
  Flush flushCipherLocked(std::unique_lock<std::mutex>& lock);
  short interest();
  void handle(short revents);
};
