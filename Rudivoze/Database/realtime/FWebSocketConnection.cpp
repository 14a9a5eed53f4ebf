/*
 * Runs a websocket session over one dispatch queue. Outgoing values become JSON, are cut into
 * pieces and wait in held_ until pump() finds room in the websocket; incoming text is joined in
 * frame_ until the announced number of pieces has come, then parsed and handed to the delegate. A
 * session ending by itself goes through onClosed(), where isClosed_ keeps the delegate from
 * hearing of it twice. Timers and socket callbacks reach the session through weak pointers, so
 * none of them extends its life while waiting. Session state has no lock and relies on that queue;
 * just the transport options and the backlog peak are shared between threads.
 */
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/JSON.h"
#include "os/foundation/ProcessInfo.h"

namespace {

std::mutex optionsLock;
// Hands out the shared object without locking, so a caller must hold optionsLock for as long as it
// uses the reference.
FWebSocketTransportOptions& options() {
  // Never destroyed: work still running at exit may use it.
  static FWebSocketTransportOptions* o = new FWebSocketTransportOptions();
  return *o;
}

constexpr const char* kBuildDate = "Jan 17 2020";

// Peak backlog over the sessions of the process. It is atomic because sessions may run on
// different queues.
std::atomic<size_t> mostBuffered{0};

// A count of the pieces that follow: one to four digits and nothing else.
bool isFrameCount(const std::string& message) {
  // Four digits at most keep the later atoi() far inside the range of int: the largest count is
  // 9999.
  if (message.empty() || message.size() > 4) return false;
  for (char c : message)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it freely afterwards. create() takes
// such a copy, and a later setCurrent() therefore leaves existing sessions as they are.
FWebSocketTransportOptions FWebSocketTransportOptions::current() {
  std::lock_guard<std::mutex> g(optionsLock);
  return options();
}

void FWebSocketTransportOptions::setCurrent(FWebSocketTransportOptions o) {
  std::lock_guard<std::mutex> g(optionsLock);
  options() = std::move(o);
}

// Forwards the websocket's calls (already on the worker queue) to the
// session, which the websocket must not keep alive.
class FWebSocketConnection::SocketDelegate : public FSRWebSocketDelegate {
 public:
  // The session owns this object through socketDelegate_; a strong pointer back would form a cycle
  // and neither would ever be destroyed.
  explicit SocketDelegate(std::weak_ptr<FWebSocketConnection> owner) : owner_(std::move(owner)) {}
  void webSocketDidOpen(FSRWebSocket&) override {
    // The locked pointer also keeps the session alive until the call returns, even if its delegate
    // drops the last other reference meanwhile.
    if (auto o = owner_.lock()) o->didOpen();
  }
  void webSocketDidReceiveMessage(FSRWebSocket&, std::string message, bool isText) override {
    auto o = owner_.lock();
    if (!o) return;
    if (!isText) {
      // The protocol speaks text only.
      FFWarn("I-RDB083017", "(wsc:%llu) Dropping a binary message of %zu bytes",
             (unsigned long long)o->connectionId_, message.size());
      return;
    }
    o->handleIncomingFrame(std::move(message));
  }
  void webSocketDidDrain(FSRWebSocket&) override {
    if (auto o = owner_.lock()) o->socketDrained();
  }
  void webSocketDidReceivePong(FSRWebSocket&) override {
    if (auto o = owner_.lock()) {
      // A pong counts as traffic. Setting pingSentAt_ to -1 tells nop() that no ping is waiting
      // for an answer.
      o->lastReceived_ = os::dispatch::uptime();
      o->pingSentAt_ = -1;
    }
  }
  void webSocketDidFailWithError(FSRWebSocket&, const os::ErrorPtr& error) override {
    if (auto o = owner_.lock()) {
      FFDebug("I-RDB083010", "(wsc:%llu) didFailWithError didFailWithError: %s",
              (unsigned long long)o->connectionId_,
              error ? error->localizedDescription().c_str() : "(null)");
      // A failure and a close both end here. If both arrive, the second finds isClosed_ set and
      // does not reach the delegate's onDisconnect().
      o->onClosed();
    }
  }
  void webSocketDidClose(FSRWebSocket&, int code, const std::string& reason, bool) override {
    if (auto o = owner_.lock()) {
      FFDebug("I-RDB083011", "(wsc:%llu) didCloseWithCode: %ld %s",
              (unsigned long long)o->connectionId_, long(code), reason.c_str());
      o->onClosed();
    }
  }

 private:
  std::weak_ptr<FWebSocketConnection> owner_;
};

std::string FWebSocketConnection::userAgent() {
  std::string systemVersion = os::ProcessInfo::operatingSystemVersionString();
  std::string model = FStringUtilities::sanitizedForUserAgent("Linux");
  std::string bundleId;
  if (auto bundle = os::Bundle::mainBundle()) bundleId = bundle->bundleIdentifier();
  // The parts are joined as Rudivoze/protocol/sdk_date/system/model_bundle. The model and bundle
  // parts go through sanitizedForUserAgent() first.
  return std::string("Rudivoze/") + FRepoInfo::kWebsocketProtocolVersion + "/" +
         FRepoInfo::kSdkVersion + "_" + kBuildDate + "/" + systemVersion + "/" + model + "_" +
         FStringUtilities::sanitizedForUserAgent(bundleId);
}

// Builds the session and its websocket but does not connect; open() does that. The wiring happens
// here and not in the constructor because the socket delegate needs a weak pointer, which exists
// only once a shared_ptr owns the session.
std::shared_ptr<FWebSocketConnection> FWebSocketConnection::create(
    const std::shared_ptr<FRepoInfo>& repoInfo, os::dispatch::QueuePtr queue,
    const std::optional<std::string>& lastSessionID,
    std::shared_ptr<os::net::HostResolver> resolver) {
  std::string url = repoInfo->connectionURLWithLastSessionID(lastSessionID);
  auto c = std::shared_ptr<FWebSocketConnection>(new FWebSocketConnection(std::move(queue), url));
  std::string ua = userAgent();
  FFDebug("I-RDB083001", "(wsc:%llu) Connecting to: %s as %s", (unsigned long long)c->connectionId_,
          url.c_str(), ua.c_str());
  FWebSocketTransportOptions transport = FWebSocketTransportOptions::current();
  FSRURLRequest request;
  request.url = url;
  request.pinnedCertificates = transport.pinnedCertificates;
  request.extraCAFile = transport.extraCAFile;
  request.maxMessageSize = transport.maxMessageSize;
  request.maxUnwrittenBytes = transport.maxUnwrittenBytes;
  request.resolver = std::move(resolver);
  c->maxMessageSize_ = transport.maxMessageSize;
  // With maxUnwrittenBytes at 0 the message limit stands in for it. The lower bound of 1 matters
  // for tiny limits: 1 / 2 gives 0, and pump() could then never find the websocket's amount below
  // highWater_, so nothing would be sent.
  const size_t limit =
      transport.maxUnwrittenBytes ? transport.maxUnwrittenBytes : transport.maxMessageSize;
  c->highWater_ = std::max<size_t>(limit / 2, 1);
  c->webSocket_ = FSRWebSocket::create(std::move(request), std::nullopt, c->dispatchQueue_, ua);
  c->socketDelegate_ = std::make_shared<SocketDelegate>(c);
  c->webSocket_->setDelegate(c->socketDelegate_);
  return c;
}

FWebSocketConnection::FWebSocketConnection(os::dispatch::QueuePtr queue, std::string url)
    : dispatchQueue_(std::move(queue)),
      url_(std::move(url)),
      connectionId_(FUtilities::LUIDGenerator()),
      maxMessageSize_(FSRFrameReader::kDefaultMaxMessageSize),
      highWater_(FSRFrameReader::kDefaultMaxMessageSize / 2) {}

// Closes the websocket without telling the delegate. Timers still pending hold weak pointers and
// do nothing when they fire.
FWebSocketConnection::~FWebSocketConnection() {
  if (webSocket_) webSocket_->close();
}

// Needs a session already owned by a shared_ptr, as create() returns it, because of
// shared_from_this(). The connect timeout is not cancelled on success; closeIfNeverConnected()
// looks at the flags when it fires.
void FWebSocketConnection::open() {
  FFDebug("I-RDB083002", "(wsc:%llu) FWebSocketConnection open.",
          (unsigned long long)connectionId_);
  everConnected_ = false;
  if (webSocket_) webSocket_->open();
  std::weak_ptr<FWebSocketConnection> weak = shared_from_this();
  dispatchQueue_->after(kConnectTimeout, [weak] {
    if (auto s = weak.lock()) s->closeIfNeverConnected();
  });
}

void FWebSocketConnection::close() {
  FFDebug("I-RDB083003", "(wsc:%llu) FWebSocketConnection is being closed.",
          (unsigned long long)connectionId_);
  // Set before the websocket is closed, so that the close it reports later makes onClosed() clean
  // up without calling onDisconnect(). The keep-alive is not stopped here: nop() sees this flag at
  // its next turn and ends it.
  isClosed_ = true;
  held_.clear();
  heldBytes_ = 0;
  if (webSocket_) webSocket_->close();
}

// True means the message was accepted, not that it was delivered: it is also returned when the
// websocket is already gone and the message is dropped.
bool FWebSocketConnection::send(const os::Value& message) {
  os::ErrorPtr error;
  std::string json = os::JSON::write(message, {}, &error);
  if (error || json.empty()) {
    // Never an empty or partial message in its place: the caller fails the
    // request instead.
    FFWarn("I-RDB083018", "(wsc:%llu) A message could not be written as JSON: %s",
           (unsigned long long)connectionId_,
           error ? error->localizedDescription().c_str() : "(empty)");
    return false;
  }
  resetKeepAlive();
  if (!webSocket_) return true;
  std::vector<std::string> pieces = FUtilities::splitString(json, kMaxFrameSize);
  // Swapping with a temporary frees the text, where clear() could keep its memory. Otherwise a
  // large message would stay in memory twice while its pieces wait.
  std::string().swap(json);
  // A text cut into three pieces goes out as four messages, "3" first. A single piece goes without
  // a count.
  if (pieces.size() > 1) enqueue(std::to_string(pieces.size()));
  for (auto& piece : pieces) enqueue(std::move(piece));
  pump(false);
  // Measured after pump(), so it covers both what is still held here and what the websocket has
  // just taken.
  const size_t buffered = bufferedAmount();
  size_t most = mostBuffered.load(std::memory_order_relaxed);
  // A failed exchange reloads most, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (buffered > most && !mostBuffered.compare_exchange_weak(most, buffered)) {
  }
  return true;
}

size_t FWebSocketConnection::mostBufferedForTesting(bool reset) {
  // exchange() reads and clears in one step, so a peak stored by another thread cannot be lost in
  // between.
  return reset ? mostBuffered.exchange(0) : mostBuffered.load();
}

void FWebSocketConnection::enqueue(std::string piece) {
  // The size is added before the move, after which the string's length is no longer dependable.
  // heldBytes_ must stay the sum of the sizes in held_.
  heldBytes_ += piece.size();
  held_.push_back(std::move(piece));
}

size_t FWebSocketConnection::bufferedAmount() const {
  return heldBytes_ + (webSocket_ ? webSocket_->bufferedAmount() : 0);
}

// The request is a flag, so several calls before the drain lead to one onDrained().
void FWebSocketConnection::notifyWhenDrained() {
  drainRequested_ = true;
  schedulePump();
}

void FWebSocketConnection::schedulePump() {
  std::weak_ptr<FWebSocketConnection> weak = shared_from_this();
  dispatchQueue_->async([weak] {
    if (auto s = weak.lock()) s->pump(true);
  });
}

void FWebSocketConnection::socketDrained() {
  // Cleared before pump(), which asks for a new notice only while this is false. Left set, the
  // remaining pieces would wait for a notice nobody requested.
  waitingForSocket_ = false;
  pump(true);
}

void FWebSocketConnection::pump(bool mayNotify) {
  if (!webSocket_) return;
  // Room is checked before each piece, not after. With highWater_ at 40000 and pieces of 16384
  // bytes, framing aside and nothing draining, pieces go at 0, 16384 and 32768, and the loop stops
  // at 49152.
  while (!held_.empty() && webSocket_->bufferedAmount() < highWater_) {
    heldBytes_ -= held_.front().size();
    webSocket_->send(std::move(held_.front()));
    held_.pop_front();
  }
  // Held pieces always need a notice. Bytes already inside the websocket matter only when the
  // delegate asked to hear that everything has left.
  const bool waiting = !held_.empty() || (drainRequested_ && webSocket_->bufferedAmount() > 0);
  if (waiting) {
    if (!waitingForSocket_) {
      waitingForSocket_ = true;
      webSocket_->notifyWhenDrained();
    }
    return;
  }
  if (!drainRequested_) return;
  // The delegate hears of it on a turn of its own, never inside its own send.
  if (!mayNotify) return schedulePump();
  // Cleared before the call, so that a delegate asking again from inside onDrained() is not
  // forgotten.
  drainRequested_ = false;
  if (auto d = delegate_.lock()) d->onDrained(*this);
}

void FWebSocketConnection::didOpen() {
  FFDebug("I-RDB083008", "(wsc:%llu) webSocketDidOpen", (unsigned long long)connectionId_);
  // Disarms the connect timeout and is later passed to onDisconnect(), which tells a lost
  // connection from one that never opened.
  everConnected_ = true;
  lastReceived_ = os::dispatch::uptime();
  keepAliveRunning_ = true;
  keepAliveFireTime_ = os::dispatch::uptime() + kKeepAliveInterval;
  scheduleKeepAlive(kKeepAliveInterval);
  FFDebug("I-RDB083009", "(wsc:%llu) nop timer kicked off", (unsigned long long)connectionId_);
}

void FWebSocketConnection::scheduleKeepAlive(double delay) {
  // A scheduled block is not cancelled. Raising the generation makes earlier blocks return without
  // effect, so only the newest one can call nop().
  const uint64_t generation = ++keepAliveGeneration_;
  std::weak_ptr<FWebSocketConnection> weak = shared_from_this();
  dispatchQueue_->after(delay, [weak, generation] {
    auto s = weak.lock();
    if (!s || generation != s->keepAliveGeneration_ || !s->keepAliveRunning_) return;
    s->nop();
  });
}

void FWebSocketConnection::resetKeepAlive() {
  if (!keepAliveRunning_) return;
  // Example: the timer is due at 145. Traffic at 103 gives 148, only 3 s later, and changes
  // nothing; traffic at 106 gives 151 and moves it. The keep-alive may thus fire up to 5 s early,
  // counted from the last traffic.
  const double newTime = os::dispatch::uptime() + kKeepAliveInterval;
  // Moving the timer costs a new schedule: do it at most about every 5 s.
  if (newTime - keepAliveFireTime_ > 5.0) {
    FFDebug("I-RDB083014", "(wsc:%llu) resetting keepalive, to %f ; old: %f",
            (unsigned long long)connectionId_, newTime, keepAliveFireTime_);
    keepAliveFireTime_ = newTime;
    scheduleKeepAlive(kKeepAliveInterval);
  }
}

void FWebSocketConnection::nop() {
  if (isClosed_) {
    FFDebug("I-RDB083005", "(wsc:%llu) No more websocket; invalidating nop timer.",
            (unsigned long long)connectionId_);
    keepAliveRunning_ = false;
    return;
  }
  // Example: a ping sent at 1000 with the last traffic at 980 closes the session if the timer
  // fires at 1045 with nothing received. Any text or pong in between would have set pingSentAt_
  // back to -1.
  if (pingSentAt_ >= 0 && lastReceived_ < pingSentAt_) {
    // Nothing came back for a whole keep-alive interval after the last
    // ping: the peer or the path to it is gone.
    FFWarn("I-RDB083015", "(wsc:%llu) No answer to keep-alive; closing the connection",
           (unsigned long long)connectionId_);
    keepAliveRunning_ = false;
    // The session ends at once and does not wait for the websocket to report its close, which a
    // vanished peer might never answer.
    if (webSocket_) webSocket_->close();
    onClosed();
    return;
  }
  FFDebug("I-RDB083004", "(wsc:%llu) nop", (unsigned long long)connectionId_);
  if (webSocket_) {
    // After what waits: never between the pieces of a message.
    enqueue("0");
    pump(false);
    // The ping goes straight to the websocket, past any held pieces. As a control frame it is no
    // text message, so it cannot upset the peer's count of pieces.
    webSocket_->sendPing();
  }
  pingSentAt_ = os::dispatch::uptime();
  keepAliveFireTime_ = pingSentAt_ + kKeepAliveInterval;
  scheduleKeepAlive(kKeepAliveInterval);
}

void FWebSocketConnection::closeIfNeverConnected() {
  // The timer fires for every opened session that still exists, so one that connected or was
  // closed must pass through untouched.
  if (everConnected_ || isClosed_) return;
  FFDebug("I-RDB083012", "(wsc:%llu) Websocket timed out on connect",
          (unsigned long long)connectionId_);
  if (webSocket_) webSocket_->close();
  // The websocket may never report back (a connect that hangs): end here.
  onClosed();
}

// An engaged frame_ means a payload is under way, and totalFrames_ is the number of pieces still
// to come. After "3" it runs 3, 2, 1, 0, and the third piece triggers the parse.
void FWebSocketConnection::handleIncomingFrame(std::string message) {
  if (isClosed_) return;
  lastReceived_ = os::dispatch::uptime();
  pingSentAt_ = -1;
  resetKeepAlive();
  // Digits are read as a count only between payloads; inside one, a piece such as "12" is data. A
  // "0" is no count either and goes on as a payload of one piece.
  if (!frame_) {
    if (isFrameCount(message)) {
      int n = std::atoi(message.c_str());
      if (n >= 1) {
        totalFrames_ = n;
        frame_ = std::string();
        FFDebug("I-RDB083006", "(wsc:%llu) handleNewFrameCount: %d",
                (unsigned long long)connectionId_, n);
        return;
      }
    }
    totalFrames_ = 1;
    frame_ = std::string();
  }
  // Checked before joining, so the assembled text never grows past the limit. The running payload
  // is dropped and the session ended without waiting for the close to finish.
  if (frame_->size() + message.size() > maxMessageSize_) {
    FFWarn("I-RDB083016", "(wsc:%llu) Message too big; closing the connection",
           (unsigned long long)connectionId_);
    frame_.reset();
    if (webSocket_) webSocket_->closeWithCode(1009, std::string("Message too big"));
    onClosed();
    return;
  }
  if (frame_->empty())
    *frame_ = std::move(message);  // a payload in one piece is not copied
  else
    frame_->append(message);
  std::string().swap(message);
  if (--totalFrames_ > 0) return;
  // Taking the text and resetting frame_ before the delegate is called leaves the session ready
  // for a new payload, whatever the delegate does.
  std::string whole = std::move(*frame_);
  frame_.reset();
  os::ErrorPtr error;
  os::Value parsed = os::JSON::parse(whole, {}, &error);
  FFDebug("I-RDB083007", "(wsc:%llu) handleIncomingFrame sending complete frame: %d",
          (unsigned long long)connectionId_, int(whole.size()));
  // The text goes before the message is handled: a large payload is not
  // held as text, parse and nodes at once.
  std::string().swap(whole);
  std::optional<os::Value> result;
  if (!error) result = std::move(parsed);
  parsed = os::Value();
  if (auto d = delegate_.lock()) d->onMessage(*this, std::move(result));
}

// May run more than once, and after close() it only cleans up. It still touches members after
// shutdown() returns, so the caller must hold a reference, as the socket callbacks and timers do
// with their locked pointers.
void FWebSocketConnection::onClosed() {
  if (!isClosed_) {
    FFDebug("I-RDB083013", "Websocket is closing itself");
    shutdown();
  }
  held_.clear();
  heldBytes_ = 0;
  webSocket_.reset();
  keepAliveRunning_ = false;
}

void FWebSocketConnection::shutdown() {
  // Set before the delegate is called: if it closes the session from inside onDisconnect(), a
  // later onClosed() does not report the end again.
  isClosed_ = true;
  auto self = shared_from_this();  // the delegate may drop its reference
  if (auto d = delegate_.lock()) d->onDisconnect(*this, everConnected_);
}
