/*
 * Runs the client end of one WebSocket connection as a state machine on a serial work queue.
 * open() creates the stream, whose events arrive in onStreamEvent(); didConnect() sends the
 * upgrade request, readBytes() gathers the response for headersDidFinish(), and later bytes go to
 * the frame reader, which calls back with messages, control frames and protocol errors. Orderly
 * closes meet in disconnect(), which waits for the output to drain, while errors go through
 * failWithError(). The flags failed_ and sentClose_ decide which ending the delegate hears of, and
 * scheduleCleanup() then drops the reference the socket holds on itself.
 */
#include "Rudivoze/Database/realtime/FSRWebSocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "Rudivoze/Database/realtime/FSRFrameWriter.h"
#include "Rudivoze/Database/realtime/FSRStream.h"
#include "os/foundation/URLComponents.h"

namespace {

// Checked while the blank line that ends the headers has not been found, so a peer that leaves it
// out cannot make headerBuffer_ grow without limit.
constexpr size_t kMaxHandshakeResponse = 16 * 1024;
// Appended to the key we sent before hashing. The server does the same, so a matching answer shows
// that it read this handshake's key.
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A '\r' is dropped at the end but not at the start; a string of blanks gives an empty one, as the
// two indexes meet.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// The lead byte fixes how many continuation bytes follow (n) and, for some leads, a narrower range
// for the first of them. An empty string is valid.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    // The narrowed bounds shut out what the byte pattern alone would let through: E0 and F0 raise
    // lo against overlong forms, ED lowers hi against surrogates, F4 lowers hi against values
    // above U+10FFFF. So E0 80 80 fails, as 80 is below A0.
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c == 0xE0)
      n = 2, lo = 0xA0;
    else if (c == 0xED)
      n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF)
      n = 2;
    else if (c == 0xF0)
      n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3)
      n = 3;
    else if (c == 0xF4)
      n = 3, hi = 0x8F;
    else
      return false;
    // i + n is the index of the sequence's last byte. For the two bytes E2 82, n is 2 and 0 + 2 >=
    // 2, so the cut-off sequence is refused before any read past the end.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::string FSRWebSocket::base64(const uint8_t* bytes, size_t n) {
  // EVP_EncodeBlock also writes a closing NUL that its return value leaves out, hence the extra
  // byte and the resize after it. For 16 bytes the buffer is 4 * 6 + 1 = 25 and the result 24
  // characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, int(n));
  out.resize(size_t(len));
  return out;
}

std::string FSRWebSocket::sha1ThenBase64(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64(digest, sizeof digest);
}

std::string FSRWebSocket::origin(const std::string& url) {
  auto components = os::URLComponents::parse(url);
  if (!components) return "";
  std::string scheme = components->scheme;
  if (scheme == "wss") scheme = "https";
  if (scheme == "ws") scheme = "http";
  std::string authority = components->host;
  if (components->port) authority += ":" + std::to_string(*components->port);
  return scheme + "://" + authority + "/";
}

std::shared_ptr<FSRWebSocket> FSRWebSocket::create(
    FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
    os::dispatch::QueuePtr delegateQueue, std::optional<std::string> userAgent) {
  ParsedURL parsed;
  const std::string& url = request.url;
  auto components = os::URLComponents::parse(url);
  // A URL that does not parse or has no authority leaves scheme and host empty, and the check
  // after this block turns that into the exception.
  if (components && components->hasAuthority) {
    parsed.scheme = components->scheme;
    parsed.host = components->host;
    // The request line's target: the path ("/" when empty) and the query.
    parsed.path = components->path;
    if (components->query) parsed.path += "?" + *components->query;
    // The query is already attached here: an empty path with the query a=1 is "?a=1" by now and
    // becomes "/?a=1".
    if (parsed.path.empty() || parsed.path[0] != '/') parsed.path = "/" + parsed.path;
    // A port outside 1 to 65535 clears the host, so the URL is refused by the same check below.
    // Without this, the cast would turn 70000 into 4464.
    if (components->port) {
      if (*components->port > 0 && *components->port < 65536)
        parsed.port = uint16_t(*components->port);
      else
        parsed.host.clear();
    }
  }
  const std::string& s = parsed.scheme;
  if ((s != "ws" && s != "wss" && s != "http" && s != "https") || parsed.host.empty())
    os::raise(os::kInvalidArgumentException, "Unsupported websocket URL: %s", url.c_str());
  // The constructor is private, so std::make_shared cannot reach it. The socket must be owned by a
  // shared_ptr, because its methods call shared_from_this().
  return std::shared_ptr<FSRWebSocket>(new FSRWebSocket(std::move(request), std::move(protocols),
                                                        std::move(delegateQueue),
                                                        std::move(userAgent), std::move(parsed)));
}

// Members are initialized in the order of their declaration, and two of them depend on it:
// workQueue_ reads delegateQueue before delegateQueue_ moves it away, and reader_ takes its limit
// from request_ once that is filled.
FSRWebSocket::FSRWebSocket(FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
                           os::dispatch::QueuePtr delegateQueue,
                           std::optional<std::string> userAgent, ParsedURL parsed)
    : request_(std::move(request)),
      parsed_(std::move(parsed)),
      requestedProtocols_(std::move(protocols)),
      userAgent_(std::move(userAgent)),
      // A serial delegate queue serves as the work queue too: the socket's
      // work and its delegate calls then run in turn on one queue, with no
      // hand-over between threads for each message.
      workQueue_(delegateQueue && delegateQueue->kind() == os::dispatch::Queue::Kind::Serial
                     ? delegateQueue
                     : os::dispatch::Queue::serial("com.rudivoze.database.websocket.work")),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : os::dispatch::Queue::main()),
      reader_(this, request_.maxMessageSize) {
  // Reads the member, since the parameter parsed has been moved from by now.
  secure_ = parsed_.scheme == "wss" || parsed_.scheme == "https";
}

FSRWebSocket::~FSRWebSocket() {
  if (stream_) stream_->close();
}

void FSRWebSocket::setDelegate(std::weak_ptr<FSRWebSocketDelegate> delegate) {
  std::lock_guard<std::mutex> g(delegateLock_);
  delegate_ = std::move(delegate);
}

// Changes where later delegate calls go; the work queue keeps the choice made in the constructor,
// and calls already queued stay on the former queue. The queue must not be null, as
// performDelegate() uses it unchecked.
void FSRWebSocket::setDelegateDispatchQueue(os::dispatch::QueuePtr queue) {
  std::lock_guard<std::mutex> g(delegateLock_);
  delegateQueue_ = std::move(queue);
}

std::string FSRWebSocket::protocol() const {
  std::string p;
  // A sync() onto the serial queue we are already running on would wait for itself, so on that
  // queue the member is read directly.
  workQueue_->isCurrent() ? void(p = protocol_) : workQueue_->sync([&] { p = protocol_; });
  return p;
}

// Copies queue and delegate under the lock and queues the call after releasing it. The call holds
// the socket strongly but the delegate weakly: a delegate that is gone when its turn comes is
// skipped.
void FSRWebSocket::performDelegate(std::function<void(FSRWebSocketDelegate&, FSRWebSocket&)> call) {
  os::dispatch::QueuePtr queue;
  std::weak_ptr<FSRWebSocketDelegate> weakDelegate;
  {
    std::lock_guard<std::mutex> g(delegateLock_);
    queue = delegateQueue_;
    weakDelegate = delegate_;
  }
  auto self = shared_from_this();
  queue->async([self, weakDelegate, call = std::move(call)] {
    if (auto d = weakDelegate.lock()) call(*d, *self);
  });
}

void FSRWebSocket::setReadyState(int state) {
  // Ready states only move forward.
  int current = readyState_.load();
  // A failed exchange reloads current, so the loop ends once this state is stored or another
  // thread has gone as far. After kClosed (3), asking for kOpen (1) changes nothing.
  while (state > current && !readyState_.compare_exchange_weak(current, state)) {
  }
}

void FSRWebSocket::open() {
  auto self = shared_from_this();
  workQueue_->async([self] {
    // A second open() does nothing, and neither does an open() after close(), which has moved the
    // state past kConnecting.
    if (self->stream_ || self->readyState_ != kConnecting) return;
    // A deliberate cycle that scheduleCleanup() breaks. An ending that skipped that call would
    // leak the socket.
    self->selfRetain_ = self;
    FSRStreamSettings settings;
    settings.host = self->parsed_.host;
    settings.port = self->parsed_.port ? *self->parsed_.port : (self->secure_ ? 443 : 80);
    settings.secure = self->secure_;
    if (self->request_.pinnedCertificates) {
      settings.hasPinnedCertificates = true;
      settings.pinnedCertificates = *self->request_.pinnedCertificates;
    }
    settings.extraCAFile = self->request_.extraCAFile;
    settings.maxUnwrittenBytes = self->request_.maxUnwrittenBytes ? self->request_.maxUnwrittenBytes
                                                                  : self->request_.maxMessageSize;
    if (self->request_.resolver) settings.resolver = self->request_.resolver;
    self->stream_ = FSRStream::create(std::move(settings));
    // The socket owns the stream, so a strong capture in the stream's handler could form another
    // cycle, one that resetting selfRetain_ would not break.
    std::weak_ptr<FSRWebSocket> weak = self;
    os::dispatch::QueuePtr queue = self->workQueue_;
    self->stream_->open(
        [weak, queue](FSRStream::Event event, std::string bytes, os::ErrorPtr error) {
          auto s = weak.lock();
          if (!s) return;
          // Only a close waiting for the last bytes to leave, or a writer
          // waiting for room, cares that the output drained; otherwise the
          // event needs no trip to the queue.
          if (event == FSRStream::Event::SpaceAvailable && !s->waitingForDrain_.load() &&
              !s->drainWanted_.load())
            return;
          // The network thread runs the event itself when the queue is idle:
          // a reply then reaches the protocol with no thread hand-off.
          queue->asyncRunningHere(
              [s, event, bytes = std::move(bytes), error = std::move(error)]() mutable {
                s->onStreamEvent(int(event), std::move(bytes), std::move(error));
              });
        });
  });
}

void FSRWebSocket::onStreamEvent(int event, std::string bytes, os::ErrorPtr error) {
  switch (FSRStream::Event(event)) {
    case FSRStream::Event::OpenCompleted:
      // A close may have run while this event was on its way. The handshake is not sent then;
      // disconnect() finishes the close, or returns at once if that is already done.
      if (readyState_ >= kClosing) {
        disconnect();
        return;
      }
      didConnect();
      return;
    case FSRStream::Event::BytesAvailable: {
      const size_t n = bytes.size();
      readBytes(bytes);
      // Given back after the bytes have been handled, and in full, even when readBytes() dropped
      // them because the socket is closed.
      if (stream_) stream_->consumed(n);
      return;
    }
    case FSRStream::Event::SpaceAvailable:
      // An earlier disconnect() had to leave because output was still waiting. This call completes
      // the close if nothing is left.
      if (closeWhenFinishedWriting_) {
        disconnect();
        return;
      }
      reportDrainIfDue();
      return;
    case FSRStream::Event::ErrorOccurred:
      streamEnded_ = true;
      failWithError(std::move(error));
      return;
    case FSRStream::Event::EndEncountered:
      streamEnded_ = true;
      setReadyState(kClosed);
      scheduleCleanup();
      // sentClose_ also marks the close as reported, so a disconnect() after this one stays
      // silent.
      if (!sentClose_ && !failed_) {
        sentClose_ = true;
        performDelegate([](FSRWebSocketDelegate& d, FSRWebSocket& s) {
          d.webSocketDidClose(s, 0, "Stream end encountered", false);
        });
      }
      return;
  }
}

void FSRWebSocket::didConnect() {
  uint8_t key[16];
  // RAND_bytes returns 1 on success; with any other result the buffer must not be used as a key.
  if (RAND_bytes(key, sizeof key) != 1) {
    failWithCode(kErrorDomain, 2132, "No secure random source for the handshake key");
    return;
  }
  // Kept in a member because headersDidFinish() needs the same text to check the server's answer.
  secKey_ = base64(key, sizeof key);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back(
      "Host", parsed_.port ? parsed_.host + ":" + std::to_string(*parsed_.port) : parsed_.host);
  headers.emplace_back("Sec-WebSocket-Key", secKey_);
  headers.emplace_back("Upgrade", "websocket");
  headers.emplace_back("Connection", "Upgrade");
  if (userAgent_) headers.emplace_back("User-Agent", *userAgent_);
  headers.emplace_back("Sec-WebSocket-Version", "13");
  headers.emplace_back("Origin", origin(request_.url));
  if (requestedProtocols_) {
    std::string joined;
    for (const auto& p : *requestedProtocols_) joined += (joined.empty() ? "" : ", ") + p;
    headers.emplace_back("Sec-WebSocket-Protocol", joined);
  }
  // Names are compared without regard to case. A match replaces the value in place and keeps our
  // spelling of the name, so a field is sent once; if the request lists a name twice, the later
  // value wins.
  for (const auto& [name, value] : request_.headers) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&name = name](const auto& h) { return lower(h.first) == lower(name); });
    if (it != headers.end())
      it->second = value;
    else
      headers.emplace_back(name, value);
  }
  std::string text = "GET " + parsed_.path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) {
    // A header value can never end the line early.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  stream_->write(std::move(text));
}

void FSRWebSocket::readBytes(const std::string& bytes) {
  // kClosing still reads on: the peer's close frame may arrive while our own is waiting to leave.
  if (readyState_ == kClosed) return;
  if (!handshakeComplete_) {
    // The four-byte terminator can be split between two reads, so the search goes back three
    // bytes. With 100 bytes ending in "\r\n\r" and a new "\n", it starts at 97 and finds the end
    // there, without scanning the first 97 again.
    const size_t searchFrom = headerBuffer_.size() >= 3 ? headerBuffer_.size() - 3 : 0;
    headerBuffer_ += bytes;
    size_t end = headerBuffer_.find("\r\n\r\n", searchFrom);
    if (end == std::string::npos) {
      if (headerBuffer_.size() > kMaxHandshakeResponse)
        failWithCode(kErrorDomain, 2132, "Handshake response too large");
      return;
    }
    std::string header = headerBuffer_.substr(0, end + 4);
    // Frames may follow the headers in the same read; those bytes belong to the frame reader and
    // would be lost if dropped with the headers.
    std::string rest = headerBuffer_.substr(end + 4);
    headerBuffer_.clear();
    headersDidFinish(header);
    // The flag is still false when headersDidFinish() has refused the response, and then the rest
    // must not be read as frames.
    if (!handshakeComplete_ || rest.empty()) return;
    reader_.consume(rest);
    return;
  }
  reader_.consume(bytes);
}

// Expects the text up to and including the blank line, so the search for the first line end
// succeeds.
void FSRWebSocket::headersDidFinish(const std::string& header) {
  // Status line: "HTTP/1.1 101 Switching Protocols".
  size_t lineEnd = header.find("\r\n");
  std::string statusLine = header.substr(0, lineEnd);
  // Stays 0 when the line does not start with "HTTP/" or holds no space, which fails the test for
  // 101 below like any wrong status.
  unsigned status = 0;
  if (statusLine.rfind("HTTP/", 0) == 0) {
    auto sp = statusLine.find(' ');
    if (sp != std::string::npos)
      status = unsigned(std::strtoul(statusLine.c_str() + sp + 1, nullptr, 10));
  }
  if (status != 101) {
    char text[64];
    std::snprintf(text, sizeof text, "received bad response code from server %u", status);
    failWithCode(kErrorDomain, 2132, text);
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = lineEnd + 2;
  while (pos < header.size()) {
    size_t e = header.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string line = header.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  // Names were stored in lower case, so ask in lower case. Of repeated fields this gives the
  // first.
  auto field = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return std::nullopt;
  };
  auto upgrade = field("upgrade");
  bool connectionUpgrade = false;
  // Connection may be repeated and may hold a list, so every such field is split at its commas:
  // "keep-alive, Upgrade" gives "keep-alive" and then "upgrade", which matches.
  for (const auto& [k, v] : fields) {
    if (k != "connection") continue;
    std::string value = lower(v);
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      // For the last item comma is npos and the length is huge; substr cuts it at the end of the
      // text, and the break below comes before start could wrap.
      if (trim(value.substr(start, comma - start)) == "upgrade") connectionUpgrade = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (!upgrade || lower(*upgrade) != "websocket" || !connectionUpgrade) {
    failWithCode(kFSRWebSocketErrorDomain, 2133, "Invalid Upgrade or Connection response");
    return;
  }
  auto accept = field("sec-websocket-accept");
  if (!accept || *accept != sha1ThenBase64(secKey_ + kAcceptGuid)) {
    failWithCode(kFSRWebSocketErrorDomain, 2133, "Invalid Sec-WebSocket-Accept response");
    return;
  }
  // A server that names no protocol is accepted even if some were requested, and protocol_ stays
  // empty.
  if (auto chosen = field("sec-websocket-protocol")) {
    bool requested = false;
    if (requestedProtocols_)
      for (const auto& p : *requestedProtocols_) requested = requested || p == *chosen;
    if (!requested) {
      failWithCode(kFSRWebSocketErrorDomain, 2133,
                   "Server specified Sec-WebSocket-Protocol that wasn't requested");
      return;
    }
    protocol_ = *chosen;
  }
  // readBytes() tests this flag on return before passing on the remaining bytes, so
  // webSocketDidOpen() is queued ahead of the first message.
  handshakeComplete_ = true;
  setReadyState(kOpen);
  performDelegate([](FSRWebSocketDelegate& d, FSRWebSocket& s) { d.webSocketDidOpen(s); });
}

void FSRWebSocket::failWithCode(const char* domain, int64_t code, std::string description) {
  failWithError(
      os::makeError(domain, code, {{os::kLocalizedDescriptionKey, std::move(description)}}));
}

void FSRWebSocket::failWithError(os::ErrorPtr error) {
  if (readyState_ == kClosed && (failed_ || sentClose_)) return;
  if (readyState_ == kClosed) {
    // Ended already (a close is reported); nothing more to say.
    return;
  }
  // Must be set before disconnect(), which would otherwise report a close on top of the failure.
  failed_ = true;
  reader_.stop();
  performDelegate(
      [error](FSRWebSocketDelegate& d, FSRWebSocket& s) { d.webSocketDidFailWithError(s, error); });
  setReadyState(kClosed);
  // If output is still waiting, disconnect() returns early; the cleanup queued next closes the
  // stream anyway, because failed_ is set.
  disconnect();
  scheduleCleanup();
}

void FSRWebSocket::close() {
  closeWithCode(1000, std::nullopt);
}

void FSRWebSocket::closeWithCode(int code, std::optional<std::string> reason) {
  auto self = shared_from_this();
  // Queued like send(), so messages sent earlier from the same thread are framed ahead of the
  // close frame.
  workQueue_->async(
      [self, code, reason = std::move(reason)] { self->closeOnWorkQueue(code, reason); });
}

void FSRWebSocket::closeOnWorkQueue(int code, std::optional<std::string> reason) {
  const int state = readyState_;
  if (state == kClosing || state == kClosed) return;
  setReadyState(kClosing);
  // Before the handshake is done no close frame can be sent, so the stream is simply ended.
  if (state == kConnecting) {
    reader_.stop();
    disconnect();
    return;
  }
  std::string payload;
  // The code goes first, high byte before low: 1000 is 0x03E8 and becomes 03 E8.
  payload.push_back(char((code >> 8) & 0xFF));
  payload.push_back(char(code & 0xFF));
  if (reason) {
    // A control frame holds at most 125 bytes: cut the reason, never inside
    // a UTF-8 sequence.
    size_t n = std::min<size_t>(reason->size(), 123);
    // 123 is 125 less the two code bytes. If a three-byte character sits at 122 to 124, n starts
    // on its second byte, steps back to 122, and the whole character is left out.
    while (n > 0 && n < reason->size() && (static_cast<unsigned char>((*reason)[n]) & 0xC0) == 0x80)
      --n;
    payload.append(*reason, 0, n);
  }
  // Has to come before disconnect(), after which writeFrame() drops whatever it is given.
  writeFrame(FSRFrameReader::kClose, payload);
  // The connection ends once the close frame has left: a peer that never
  // answers it cannot keep the socket open.
  if (closeCode_ == 0) {
    // A code noted earlier is kept: when the peer closes with 1001, handleClose() has stored it,
    // so the delegate hears 1001 although our answering frame carries 1000.
    closeCode_ = code;
    closeReason_ = reason.value_or("");
  }
  disconnect();
}

void FSRWebSocket::handleClose(const std::string& payload) {
  if (payload.empty()) {
    // 1005 stands for "no code given" in the protocol. It is for the delegate; the answering frame
    // carries 1000.
    closeCode_ = 1005;
  } else if (payload.size() == 1) {
    closeWithProtocolError(1002, "Payload for close must be larger than 2 bytes");
    return;
  } else {
    // The casts prevent sign extension where char is signed: 03 E9 gives 768 + 233 = 1001, while a
    // negative E9 would spoil the high byte.
    int code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
    // 1005 and 1006 are local notions that must not travel in a frame, so they are refused along
    // with other codes outside these ranges.
    bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                 (code >= 3000 && code <= 4999);
    if (!valid) {
      char text[48];
      std::snprintf(text, sizeof text, "Cannot have close code of %d", code);
      closeWithProtocolError(1002, text);
      return;
    }
    std::string_view reason(payload.data() + 2, payload.size() - 2);
    if (!validUtf8(reason)) {
      closeWithProtocolError(1002, "Close reason MUST be valid UTF-8");
      return;
    }
    closeCode_ = code;
    closeReason_ = std::string(reason);
  }
  reader_.stop();
  // In kClosing our own close frame has been written already, so no second one is sent and the
  // disconnect() below does the rest.
  if (readyState_ == kOpen) closeOnWorkQueue(1000, std::nullopt);
  disconnect();
}

void FSRWebSocket::closeWithProtocolError(int code, const std::string& reason) {
  reader_.stop();
  // Reported to the delegate as the code we closed with.
  closeCode_ = code;
  closeReason_ = reason;
  closeOnWorkQueue(code, reason);
  // Needed when the state was kClosing already, as closeOnWorkQueue() then returns without doing
  // anything.
  disconnect();
}

void FSRWebSocket::writeFrame(uint8_t opcode, std::string_view payload) {
  if (closeWhenFinishedWriting_ || !stream_) return;
  std::string frame;
  FSRFrameWriter::appendFrame(frame, opcode, payload);
  stream_->write(std::move(frame));
}

void FSRWebSocket::send(std::string text) {
  auto self = shared_from_this();
  // Counted before queueing, so bufferedAmount() includes text still on its way. A 500-byte text
  // adds 500 here and takes 500 off in the queued block, after the stream's own count has taken
  // over.
  pendingBytes_ += text.size();
  workQueue_->async([self, text = std::move(text)] {
    // When the socket is not open the text is dropped, but the count must still fall below, or a
    // drain would not be reported again.
    if (self->readyState_ == kOpen) self->writeFrame(FSRFrameReader::kText, text);
    self->pendingBytes_ -= text.size();
    self->reportDrainIfDue();
  });
}

void FSRWebSocket::sendData(os::Data bytes) {
  auto self = shared_from_this();
  pendingBytes_ += bytes.size();
  workQueue_->async([self, bytes = std::move(bytes)] {
    if (self->readyState_ == kOpen)
      self->writeFrame(FSRFrameReader::kBinary,
                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    self->pendingBytes_ -= bytes.size();
    self->reportDrainIfDue();
  });
}

void FSRWebSocket::sendPing(std::string payload) {
  // A control frame holds at most 125 bytes. Cutting before the count keeps the amount added equal
  // to the amount taken off later.
  if (payload.size() > 125) payload.resize(125);
  auto self = shared_from_this();
  pendingBytes_ += payload.size();
  workQueue_->async([self, payload = std::move(payload)] {
    if (self->readyState_ == kOpen) self->writeFrame(FSRFrameReader::kPing, payload);
    self->pendingBytes_ -= payload.size();
    self->reportDrainIfDue();
  });
}

size_t FSRWebSocket::bufferedAmount() const {
  // stream_ belongs to the work queue, so other threads go there and block for the answer; on the
  // queue itself a sync() would wait for itself.
  if (workQueue_->isCurrent()) return bufferedHere();
  size_t n = 0;
  workQueue_->sync([&] { n = bufferedHere(); });
  return n;
}

size_t FSRWebSocket::bufferedHere() const {
  return pendingBytes_.load() + (stream_ ? stream_->unwrittenBytes() : 0);
}

void FSRWebSocket::notifyWhenDrained() {
  auto self = shared_from_this();
  auto ask = [self] {
    // Set before looking at the stream: output that drains after the look
    // is then reported by its SpaceAvailable.
    self->drainWanted_ = true;
    self->reportDrainIfDue();
  };
  if (workQueue_->isCurrent())
    ask();
  else
    workQueue_->async(ask);
}

void FSRWebSocket::reportDrainIfDue() {
  if (!drainWanted_.load() || bufferedHere() != 0) return;
  if (failed_ || sentClose_ || closeWhenFinishedWriting_) return;
  // One flag serves all requests, so several made before the output drains share a single notice.
  drainWanted_ = false;
  performDelegate([](FSRWebSocketDelegate& d, FSRWebSocket& s) { d.webSocketDidDrain(s); });
}

void FSRWebSocket::disconnect() {
  closeWhenFinishedWriting_ = true;
  // Set before looking at the stream: output that drains after the look is
  // then reported.
  waitingForDrain_ = true;
  // Without a stream nothing can be waiting, so a socket closed before open() reaches kClosed on
  // this first call. With bytes unwritten the call returns, and SpaceAvailable brings it back.
  const bool drained = !stream_ || stream_->unwrittenBytes() == 0;
  if (!drained || sentClose_) return;
  sentClose_ = true;
  if (stream_) stream_->close();
  setReadyState(kClosed);
  if (!failed_) {
    // Copied because the call runs later, perhaps on another queue, where reading the work queue's
    // members would be a race.
    int code = closeCode_;
    std::string reason = closeReason_;
    performDelegate([code, reason](FSRWebSocketDelegate& d, FSRWebSocket& s) {
      d.webSocketDidClose(s, code, reason, true);
    });
  }
  scheduleCleanup();
}

void FSRWebSocket::scheduleCleanup() {
  if (cleanupScheduled_) return;
  cleanupScheduled_ = true;
  auto self = shared_from_this();
  // Posted rather than done in place, since callers go on using the socket: onStreamEvent() still
  // reports the close after this returns. The block's own reference keeps the socket alive until
  // the block ends.
  workQueue_->async([self] {
    if (self->stream_ && (self->sentClose_ || self->streamEnded_ || self->failed_))
      self->stream_->close();
    // Let the delegate calls already queued see the socket; then let go.
    self->selfRetain_.reset();
  });
}

void FSRWebSocket::onMessage(bool isText, std::string payload) {
  // Messages that arrive once a close has begun are dropped.
  if (readyState_ != kOpen) return;
  // std::function must be copyable, so the text sits behind a shared_ptr: copying the call copies
  // a pointer, and the string can still be moved out.
  auto shared = std::make_shared<std::string>(std::move(payload));
  performDelegate([shared, isText](FSRWebSocketDelegate& d, FSRWebSocket& s) {
    // Handed on, not copied: a large message is held once.
    d.webSocketDidReceiveMessage(s, std::move(*shared), isText);
  });
}

void FSRWebSocket::onControlFrame(uint8_t opcode, std::string payload) {
  switch (opcode) {
    case FSRFrameReader::kClose:
      handleClose(payload);
      return;
    case FSRFrameReader::kPing:
      // The pong returns the ping's payload unchanged, as the protocol requires.
      if (readyState_ == kOpen) writeFrame(FSRFrameReader::kPong, payload);
      return;
    case FSRFrameReader::kPong:
      if (readyState_ == kOpen)
        performDelegate(
            [](FSRWebSocketDelegate& d, FSRWebSocket& s) { d.webSocketDidReceivePong(s); });
      return;
    default:
      return;
  }
}

void FSRWebSocket::onProtocolError(int closeCode, std::string reason) {
  closeWithProtocolError(closeCode, reason);
}
