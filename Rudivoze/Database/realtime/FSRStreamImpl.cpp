#include "Rudivoze/Database/realtime/FSRStreamImpl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Rudivoze/Database/realtime/FSRLookups.h"
#include "os/net/Resolver.h"
#include "os/security/CertificateStores.h"

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

os::ErrorPtr streamError(const char* domain, int64_t code, std::string description) {
  return os::makeError(domain, code, {{os::kLocalizedDescriptionKey, std::move(description)}});
}

std::string opensslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS goes through a BIO of our own. Its writes only collect the TLS bytes
// in the stream's `cipherOut` (always under the stream's lock); the stream
// sends them itself, outside the lock (see flushCipherLocked), with
// MSG_NOSIGNAL: a peer that has gone shows up as EPIPE on whichever thread
// writes, never as a signal that ends the process. Reads come straight from
// the socket.

int socketBioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  static_cast<FSRStreamBioTarget*>(BIO_get_data(bio))->cipherOut->append(data, size_t(length));
  return length;
}

// Whether the calling thread's last read through a BIO filled all it asked
// for (the socket may then hold more).
thread_local bool tl_bioReadFilled = false;

int socketBioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<FSRStreamBioTarget*>(BIO_get_data(bio))->fd;
  ssize_t n;
  do {
    n = ::recv(fd, data, size_t(length), 0);
  } while (n < 0 && errno == EINTR);
  tl_bioReadFilled = n == length;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return int(n);
}

long socketBioControl(BIO*, int command, long, void*) {
  // Nothing is buffered here: a flush is always complete.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A BIO over `target` (which the stream owns and outlives the BIO).
BIO* newSocketBio(FSRStreamBioTarget* target) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rudivoze database socket");
    if (!m || BIO_meth_set_write(m, socketBioWrite) != 1 ||
        BIO_meth_set_read(m, socketBioRead) != 1 || BIO_meth_set_ctrl(m, socketBioControl) != 1 ||
        BIO_meth_set_create(m, socketBioCreate) != 1)
      return static_cast<BIO_METHOD*>(nullptr);
    return m;
  }();
  if (!method) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio) BIO_set_data(bio, target);
  return bio;
}

}  // namespace

FSRStream::Impl::Impl(FSRStreamSettings s) : settings(std::move(s)) {}

FSRStream::Impl::~Impl() {
  teardown();
}

void FSRStream::Impl::teardown() {
  {
    // No direct write may start once this is cleared; one under way holds
    // the lock, or is sending (briefly: the socket never blocks), so the
    // session and socket are freed only after it.
    std::unique_lock<std::mutex> g(mu);
    directWrites = false;
    while (cipherSending) {
      g.unlock();
      std::this_thread::yield();
      g.lock();
    }
  }
  if (ssl) SSL_free(ssl);
  ssl = nullptr;
  if (ctx) SSL_CTX_free(ctx);
  ctx = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void FSRStream::Impl::emit(Event event, std::string bytes, os::ErrorPtr error) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closeRequested) return;
    h = handler;
    if (event == Event::BytesAvailable) unconsumed += bytes.size();
  }
  if (h) h(event, std::move(bytes), std::move(error));
}

void FSRStream::Impl::finish(Event event, os::ErrorPtr error) {
  phase = Phase::Done;
  teardown();
  emit(event, {}, std::move(error));
}

void FSRStream::Impl::endOverflowed() {
  finish(Event::ErrorOccurred,
         streamError(FSRStream::kErrorDomain, FSRStream::kTooManyUnwrittenBytesCode,
                     "Too many bytes waiting to be written: the peer is not reading"));
}

void FSRStream::Impl::start(std::function<void()> answered) {
  phase = Phase::Resolving;
  lookup = std::make_shared<Lookup>();
  FSRLookups::shared().start(settings.resolver, settings.host, lookup, std::move(answered));
}

void FSRStream::Impl::lookupFinished() {
  os::ErrorPtr error;
  {
    std::lock_guard<std::mutex> g(lookup->mu);
    if (!lookup->done) return;
    addresses = std::move(lookup->addresses);
    error = std::move(lookup->error);
  }
  lookup.reset();
  if (addresses.empty()) {
    finish(Event::ErrorOccurred,
           error ? error
                 : streamError(kURLErrorDomain, -1003,
                               "A server with the specified hostname could not be found."));
    return;
  }
  phase = Phase::Connecting;
  tryConnectNext();
}

bool FSRStream::Impl::tryConnectNext() {
  while (nextAddress < addresses.size()) {
    std::string address = addresses[nextAddress++];
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
      address = address.substr(1, address.size() - 2);
    sockaddr_storage sa{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(settings.port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(settings.port);
      len = sizeof *v6;
    } else {
      continue;
    }
    if (fd >= 0) ::close(fd);
    fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    // Keep-alive probes find a peer that vanished without a word; no delay
    // keeps small requests from waiting on each other.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      connected();
      return true;
    }
    if (errno == EINPROGRESS) return true;
  }
  finish(Event::ErrorOccurred,
         streamError(kURLErrorDomain, -1004, "Could not connect to the server."));
  return false;
}

void FSRStream::Impl::connected() {
  if (settings.secure) {
    startTLS();
  } else {
    onOpen();
  }
}

void FSRStream::Impl::startTLS() {
  ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    finish(Event::ErrorOccurred, streamError(kURLErrorDomain, -1200, opensslErrorText()));
    return;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  std::string caFile = settings.extraCAFile;
  if (caFile.empty()) {
    if (const char* env = std::getenv("MORVI_EXTRA_CA_FILE")) caFile = env;
  }
  // The system's trusted certificates plus the extra file's, parsed once per
  // distinct content and shared by every connection: an unreadable extra
  // file adds nothing; the system store still applies.
  std::string trusted = os::security::CertificateStores::systemPEM();
  if (!caFile.empty()) {
    std::ifstream in(caFile, std::ios::binary);
    if (in) {
      std::ostringstream extra;
      extra << in.rdbuf();
      trusted += "\n" + extra.str();
    }
  }
  if (X509_STORE* store = os::security::CertificateStores::shared(trusted)) {
    SSL_CTX_set_cert_store(ctx, store);  // takes over our reference
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
    ERR_clear_error();
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read with as much as the socket holds at once, not a header
  // and then a body with a call each. What is read ahead waits in the
  // session, where poll cannot see it: see readAgain.
  SSL_CTX_set_read_ahead(ctx, 1);
  ssl = SSL_new(ctx);
  if (!ssl) {
    finish(Event::ErrorOccurred, streamError(kURLErrorDomain, -1200, opensslErrorText()));
    return;
  }
  bioTarget.fd = fd;
  BIO* bio = newSocketBio(&bioTarget);
  if (!bio) {
    finish(Event::ErrorOccurred, streamError(kURLErrorDomain, -1200, opensslErrorText()));
    return;
  }
  SSL_set_bio(ssl, bio, bio);
  // The certificate must name the host we asked for: a name, or an address.
  std::string host = settings.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (os::net::Resolver::isNumericHost(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  phase = Phase::Handshaking;
  continueHandshake();
}

void FSRStream::Impl::continueHandshake() {
  int r = -1;
  int e = SSL_ERROR_NONE;
  {
    std::unique_lock<std::mutex> g(mu);
    // What an earlier step made goes first.
    Flush f = flushCipherLocked(g);
    if (f == Flush::Waiting) return;
    bool lost = f == Flush::Failed;
    if (!lost) {
      ERR_clear_error();
      r = SSL_connect(ssl);
      if (r != 1) e = SSL_get_error(ssl, r);
      // A handshake that failed on its own is reported below, as such.
      lost = flushCipherLocked(g) == Flush::Failed &&
             (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE);
    }
    if (lost) {
      g.unlock();
      finish(Event::ErrorOccurred,
             streamError(kURLErrorDomain, -1200,
                         "An SSL error has occurred and a secure connection to the server cannot "
                         "be made: the connection was lost"));
      return;
    }
  }
  if (r == 1) {
    if (!checkPins()) {
      finish(Event::ErrorOccurred,
             streamError(FSRStream::kErrorDomain, FSRStream::kInvalidServerCertCode,
                         "Invalid server cert"));
      return;
    }
    onOpen();
    return;
  }
  if (e == SSL_ERROR_WANT_READ) {
    handshakeWantsWrite = false;
    return;
  }
  if (e == SSL_ERROR_WANT_WRITE) {
    handshakeWantsWrite = true;
    return;
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    finish(Event::ErrorOccurred,
           streamError(kURLErrorDomain, -1202,
                       std::string("The certificate for this server is invalid: ") +
                           X509_verify_cert_error_string(verify)));
    return;
  }
  finish(Event::ErrorOccurred,
         streamError(kURLErrorDomain, -1200,
                     "An SSL error has occurred and a secure connection to the server cannot be "
                     "made: " +
                         opensslErrorText()));
}

bool FSRStream::Impl::checkPins() {
  if (!settings.hasPinnedCertificates) return true;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (!chain) return false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* cert = sk_X509_value(chain, i);
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    if (len <= 0) continue;
    bool match = false;
    for (const auto& pin : settings.pinnedCertificates)
      if (pin.size() == size_t(len) && std::memcmp(pin.data(), der, len) == 0) match = true;
    OPENSSL_free(der);
    if (match) return true;
  }
  return false;
}

void FSRStream::Impl::onOpen() {
  phase = Phase::Open;
  {
    std::lock_guard<std::mutex> g(mu);
    directWrites = true;
    // The handshake may have read on past its own records.
    readAgain = ssl && SSL_has_pending(ssl) == 1;
  }
  emit(Event::OpenCompleted);
}

short FSRStream::Impl::interest() {
  switch (phase) {
    case Phase::Connecting:
      return POLLOUT;
    case Phase::Handshaking: {
      std::lock_guard<std::mutex> g(mu);
      if (!cipherOut.empty()) return POLLOUT;
      return handshakeWantsWrite ? POLLOUT : POLLIN;
    }
    case Phase::Open: {
      short ev = 0;
      std::lock_guard<std::mutex> g(mu);
      if (unconsumed < FSRStream::kMaxUnconsumedBytes) ev |= readWantsWrite ? POLLOUT : POLLIN;
      if (outOffset < out.size()) ev |= writeWantsRead ? POLLIN : POLLOUT;
      // Bytes another thread is sending are its own to finish.
      if (!cipherOut.empty() && !cipherSending) ev |= POLLOUT;
      return ev;
    }
    default:
      return 0;
  }
}

void FSRStream::Impl::handle(short revents) {
  switch (phase) {
    case Phase::Connecting: {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0 && !(revents & POLLERR)) {
        connected();
      } else {
        tryConnectNext();
      }
      return;
    }
    case Phase::Handshaking:
      continueHandshake();
      return;
    case Phase::Open:
      if (revents & (POLLHUP | POLLERR)) hangupSeen = true;
      if (revents & (POLLOUT | POLLIN | POLLHUP | POLLERR)) writeSome();
      if (phase == Phase::Open && (revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) readSome();
      return;
    default:
      return;
  }
}

void FSRStream::Impl::readSome() {
  // Read into one buffer kept for the stream; each delivery is a string of
  // just the bytes read.
  if (readBuffer.empty()) readBuffer.resize(kReadChunk);
  char* const chunk = readBuffer.data();
  readAgain = false;
  for (int rounds = 0; rounds < 64; ++rounds) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (unconsumed >= FSRStream::kMaxUnconsumedBytes) {
        readAgain = ssl && SSL_has_pending(ssl) == 1;
        return;
      }
    }
    ssize_t n;
    // Whether the socket or session may hold more. When not, poll says so
    // if it does: that spares a read that would only answer "nothing yet".
    bool more;
    if (ssl) {
      int r;
      int e = SSL_ERROR_NONE;
      int sysErr = 0;
      {
        // A direct write from another thread may be using the session.
        std::lock_guard<std::mutex> g(mu);
        ERR_clear_error();
        tl_bioReadFilled = false;
        r = SSL_read(ssl, chunk, int(kReadChunk));
        readWantsWrite = false;
        if (r <= 0) {
          sysErr = errno;
          e = SSL_get_error(ssl, r);
        }
        more = SSL_has_pending(ssl) == 1 || tl_bioReadFilled;
        // Anything the read had to answer (an alert, a key update) waits in
        // cipherOut: the next turn of the loop sends it.
      }
      if (r > 0) {
        n = r;
      } else {
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          readWantsWrite = true;
          return;
        }
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && sysErr == 0) ||
            (e == SSL_ERROR_SSL &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
          ERR_clear_error();
          finish(Event::EndEncountered);
          return;
        }
        std::string text = e == SSL_ERROR_SYSCALL ? std::strerror(sysErr) : opensslErrorText();
        finish(Event::ErrorOccurred,
               streamError("NSPOSIXErrorDomain", e == SSL_ERROR_SYSCALL ? sysErr : EIO, text));
        return;
      }
    } else {
      n = ::recv(fd, chunk, kReadChunk, 0);
      more = size_t(n) == kReadChunk;
      if (n == 0) {
        finish(Event::EndEncountered);
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        int sysErr = errno;
        finish(Event::ErrorOccurred,
               streamError("NSPOSIXErrorDomain", sysErr, std::strerror(sysErr)));
        return;
      }
    }
    emit(Event::BytesAvailable, std::string(chunk, size_t(n)));
    if (!more) return;
  }
  // Out of turns: other streams get theirs first.
  std::lock_guard<std::mutex> g(mu);
  readAgain = ssl && SSL_has_pending(ssl) == 1;
}

void FSRStream::Impl::writeSome() {
  bool drained = false;
  {
    std::unique_lock<std::mutex> g(mu);
    writeWantsRead = false;
    if (ssl) {
      if (!cipherOut.empty() || outOffset < out.size()) hadOutput = true;
      // TLS bytes made earlier go first.
      Flush f = flushCipherLocked(g);
      while (f == Flush::Done && outOffset < out.size()) {
        const size_t left = out.size() - outOffset;
        ERR_clear_error();
        int r = SSL_write(ssl, out.data() + outOffset, int(left > (1u << 30) ? (1u << 30) : left));
        if (r <= 0) {
          if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) {
            writeWantsRead = true;
            break;
          }
          f = Flush::Failed;
          break;
        }
        outOffset += size_t(r);
        f = flushCipherLocked(g);
      }
      if (f == Flush::Failed) {
        out.clear();
        outOffset = 0;
        g.unlock();
        goto failed;
      }
    } else {
      while (outOffset < out.size()) {
        const char* p = out.data() + outOffset;
        size_t left = out.size() - outOffset;
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n < 0) {
          out.clear();
          outOffset = 0;
          g.unlock();
          goto failed;
        }
        outOffset += size_t(n);
        hadOutput = true;
      }
    }
    if (outOffset >= out.size()) {
      out.clear();
      outOffset = 0;
      if (cipherOut.empty() && !cipherSending) {
        drained = hadOutput;
        hadOutput = false;
      }
    } else if (outOffset > 4096 && outOffset > out.size() / 2) {
      out.erase(0, outOffset);
      outOffset = 0;
    }
  }
  if (drained) emit(Event::SpaceAvailable);
  return;
failed:
  finish(Event::ErrorOccurred,
         streamError(FSRStream::kErrorDomain, 2145, "Error writing to stream"));
}

// Under mu (held through `lock`, released while sending). Sends the TLS bytes
// waiting in cipherOut, unless another thread is sending them already.
// Done: every byte is out. Waiting: the rest goes later (the socket is full,
// or another thread is at it). Failed: the socket failed; the bytes are
// dropped.
FSRStream::Impl::Flush FSRStream::Impl::flushCipherLocked(std::unique_lock<std::mutex>& lock) {
  if (cipherSending) return Flush::Waiting;
  const int sock = fd;
  while (!cipherOut.empty()) {
    std::string bytes;
    bytes.swap(cipherOut);
    cipherSending = true;
    cipherInFlight = bytes.size();
    lock.unlock();
    size_t sent = 0;
    int error = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += size_t(n);
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    lock.lock();
    cipherSending = false;
    cipherInFlight = 0;
    if (sent < bytes.size()) {
      if (error != EAGAIN && error != EWOULDBLOCK) {
        cipherOut.clear();
        return Flush::Failed;
      }
      // What was made meanwhile follows what is left.
      bytes.erase(0, sent);
      bytes.append(cipherOut);
      cipherOut.swap(bytes);
      return Flush::Waiting;
    }
  }
  return Flush::Done;
}

// Caller's thread, under mu (held through `lock`, released while sending).
// True when every byte is out. Anything else (the socket is full, TLS wants
// to read first, another thread is sending, or an error) leaves the rest to
// the network thread, which also reports errors.
bool FSRStream::Impl::writeDirectLocked(std::unique_lock<std::mutex>& lock) {
  if (ssl) {
    while (outOffset < out.size()) {
      const size_t left = out.size() - outOffset;
      ERR_clear_error();
      int r = SSL_write(ssl, out.data() + outOffset, int(left > (1u << 30) ? (1u << 30) : left));
      if (r <= 0) {
        if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) writeWantsRead = true;
        ERR_clear_error();
        break;
      }
      outOffset += size_t(r);
    }
    if (outOffset >= out.size()) {
      out.clear();
      outOffset = 0;
    }
    // A failure is left for the network thread to find and report.
    return flushCipherLocked(lock) == Flush::Done && out.empty();
  }
  while (outOffset < out.size()) {
    const ssize_t n = ::send(fd, out.data() + outOffset, out.size() - outOffset, MSG_NOSIGNAL);
    if (n < 0) return false;
    outOffset += size_t(n);
  }
  out.clear();
  outOffset = 0;
  return true;
}
