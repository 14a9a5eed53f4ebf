/*
 * Keeps a realtime connection to the server and carries listens, writes and pushes over it.
 * Connecting runs from tryScheduleReconnect() through the token fetch to
 * openNetworkConnectionWithToken(), then onReady(), restoreAuth() and restoreState(), with
 * connectionState_ marking the step. Listens and writes are stored first and sent from the store,
 * so that a new connection can send them again. Replies find their callback by request number in
 * requestCBHash_; data pushes are checked and go to the delegate. onDisconnect() clears what
 * belonged to the lost connection and schedules the next. Callbacks that need the client hold it
 * weakly.
 */
#include "Rudivoze/Database/core/FPersistentConnection.h"

#include <algorithm>

#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/snapshot/FValueValidation.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/rarivu/GULReachabilityChecker.h"

namespace {

const char* kServerErrorStatus = "server_error";

// The status and reason of a reply body; a body that is not an object with a
// status string is the server's fault, and fails only its own request.
os::Value normalizedReply(const os::Value& body, uint64_t number) {
  // After this a callback may read "s" as a string: a null body, a list or an object without "s"
  // becomes a server_error reply and takes the same way as any refusal.
  if (body.isDictionary() && body["s"].isString()) return body;
  FFWarn("I-RDB034045", "Malformed reply from server for request %llu: %s",
         (unsigned long long)number, body.description().c_str());
  return os::Dictionary{{"s", kServerErrorStatus}, {"d", "Malformed reply from server"}};
}

// The answer to a request that could not be written (it was never sent).
os::Value unwritableReply() {
  return os::Dictionary{{"s", "invalid_request"},
                        {"d", "The request could not be written as JSON and was not sent"}};
}

// An absent or null "d" gives no reason at all. A text is passed on as it is, and another value by
// its description, so a reason sent as an object still reaches the caller.
std::optional<std::string> reasonOf(const os::Value& body) {
  const os::Value* d = body.find("d");
  if (!d || d->isNull()) return std::nullopt;
  return d->isString() ? d->asString() : d->description();
}

// The tag of a push: none without "t"; false when "t" is no integer.
bool tagOf(const os::Value& body, std::optional<int64_t>* tag) {
  // When "t" is missing or null the caller's tag is left untouched, so callers pass in an empty
  // optional and use it only after a true result.
  const os::Value* t = body.find("t");
  if (!t || t->isNull()) return true;
  if (!t->isInteger()) return false;
  *tag = t->asInt64();
  return true;
}

// A path the server may name in a push: not too long, keys the client can
// hold, and ".priority" only as the last piece where `priorityLast`.
bool isPushPath(const std::string& text, bool priorityLast) {
  // The limits are checked on the raw text, before an FPath is built from it.
  if (!FValueValidation::isWithinServerPathLimits(text)) return false;
  const FPath path(text);
  const size_t n = path.length();
  for (size_t i = 0; i < n; ++i) {
    const std::string& piece = path.pieceAt(i);
    // With priorityLast, "a/.priority" passes because its last piece skips the key check; in
    // "a/.priority/b" the same piece stands in the middle and is checked as a key.
    if (priorityLast && i + 1 == n && piece == ".priority") continue;
    if (!FValueValidation::isValidKey(piece)) return false;
  }
  return true;
}

// The range merges of an "rm" push, or why there are none.
std::optional<std::vector<FRangeMerge>> rangeMergesOf(const os::Array& ranges,
                                                      std::string* why) {
  // One bad range refuses the whole list: the caller gets all the merges, or none and the reason
  // in `why`.
  std::vector<FRangeMerge> merges;
  merges.reserve(ranges.size());
  for (const os::Value& range : ranges) {
    if (!range.isDictionary()) {
      *why = "a range is not an object";
      return std::nullopt;
    }
    // A bound that is missing or null stays a null path in the merge; one that is present but no
    // valid path is an error.
    FPathPtr bounds[2];
    const char* names[2] = {"s", "e"};
    for (int i = 0; i < 2; ++i) {
      const os::Value* bound = range.find(names[i]);
      if (!bound || bound->isNull()) continue;
      if (!bound->isString() || !isPushPath(*bound->getString(), true)) {
        *why = std::string("the range's \"") + names[i] + "\" is no path";
        return std::nullopt;
      }
      bounds[i] = FPath::pathWithString(*bound->getString());
    }
    FNodePtr updates;
    // An exception while building the node is turned into a reason here, so the push is reported
    // as malformed with that text.
    try {
      updates = FSnapshotUtilities::nodeFrom(range["m"]);
    } catch (const std::exception& e) {
      *why = e.what();
      return std::nullopt;
    }
    merges.emplace_back(bounds[0], bounds[1], std::move(updates));
  }
  return merges;
}

}  // namespace

std::shared_ptr<FPersistentConnection> FPersistentConnection::create(
    std::shared_ptr<FRepoInfo> repoInfo, os::dispatch::QueuePtr dispatchQueue,
    std::shared_ptr<FIRDatabaseConfig> config) {
  auto c = std::shared_ptr<FPersistentConnection>(
      new FPersistentConnection(std::move(repoInfo), std::move(dispatchQueue), std::move(config)));
  // shared_from_this() works only once a shared_ptr owns the object, so the observers cannot be
  // set up in the constructor.
  c->setUpTriggers();
  return c;
}

FPersistentConnection::FPersistentConnection(std::shared_ptr<FRepoInfo> repoInfo,
                                             os::dispatch::QueuePtr dispatchQueue,
                                             std::shared_ptr<FIRDatabaseConfig> config)
    : repoInfo_(std::move(repoInfo)),
      config_(std::move(config)),
      dispatchQueue_(std::move(dispatchQueue)) {
  // The exponent is a single-precision constant, widened.
  retryHelper_ = std::make_unique<FIRRetryHelper>(dispatchQueue_, 1.0, 30.0, double(1.3f), 0.7);
  // In place before a trigger can fire; open() takes it away by resuming for the same reason.
  interruptReasons_.insert(kInterruptReasonWaitingForOpen);
}

void FPersistentConnection::setUpTriggers() {
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  foregroundObserver_ = os::NotificationCenter::defaultCenter().addObserver(
      kForegroundNotification, nullptr, dispatchQueue_, [weak](const os::Notification&) {
        if (auto s = weak.lock()) s->enteringForeground();
      });
  auto queue = dispatchQueue_;
  reachabilityObserver_ = GULReachabilityChecker::addObserver([weak, queue](bool reachable) {
    // The callback only posts to the queue, since the client's state is used there alone. It holds
    // the queue itself because the client may be gone when the checker calls.
    queue->async([weak, reachable] {
      if (auto s = weak.lock()) s->networkReachabilityChanged(reachable);
    });
  });
}

FPersistentConnection::~FPersistentConnection() {
  os::NotificationCenter::defaultCenter().removeObserver(foregroundObserver_);
  if (reachabilityObserver_) GULReachabilityChecker::removeObserver(reachabilityObserver_);
  retryHelper_->cancel();
  if (realtime_) {
    // Moved out and stripped of its delegate first, so that close() cannot call onDisconnect() on
    // an object that is being destroyed.
    auto r = std::move(realtime_);
    r->setDelegate({});
    r->close();
  }
}

// ---- connection ---------------------------------------------------------------------

void FPersistentConnection::open() {
  resumeForReason(kInterruptReasonWaitingForOpen);
}

// True already while the auth request is unanswered: listens, unlistens and credential changes may
// go out then, whereas writes wait for canSendWrites().
bool FPersistentConnection::connected() const {
  return connectionState_ == ConnectionStateAuthenticating ||
         connectionState_ == ConnectionStateConnected;
}

bool FPersistentConnection::canSendWrites() const {
  return connectionState_ == ConnectionStateConnected;
}

bool FPersistentConnection::isInterruptedForReason(const std::string& reason) const {
  return interruptReasons_.count(reason) > 0;
}

void FPersistentConnection::interruptForReason(const std::string& reason) {
  FFDebug("I-RDB034006", "Connection interrupted for: %s", reason.c_str());
  // The reason must be in the set before close(), because onDisconnect() runs inside that call and
  // asks shouldReconnect().
  interruptReasons_.insert(reason);
  if (realtime_) {
    // The local reference keeps the connection alive while close() runs, as onDisconnect() resets
    // realtime_ in the middle of it.
    auto r = realtime_;
    r->close();  // its disconnect arrives inside and finds shouldReconnect() false
    realtime_.reset();
  } else {
    // Without a connection, an attempt may be waiting or a token may be on its way. The first is
    // cancelled; the second finds the state no longer GettingToken and opens nothing.
    retryHelper_->cancel();
    connectionState_ = ConnectionStateDisconnected;
  }
  // An interruption is not a failure, so the first attempt after resuming runs without a wait.
  retryHelper_->signalSuccess();
}

void FPersistentConnection::resumeForReason(const std::string& reason) {
  FFDebug("I-RDB034007", "Connection no longer interrupted for: %s", reason.c_str());
  interruptReasons_.erase(reason);
  // While a token is being fetched or a connection is opening, the state is not Disconnected, so
  // resuming does not start a second attempt beside the first.
  if (shouldReconnect() && connectionState_ == ConnectionStateDisconnected) tryScheduleReconnect();
}

void FPersistentConnection::networkReachabilityChanged(bool reachable) {
  if (!reachable) {
    FFDebug("I-RDB034015", "Network is not reachable");
    return;
  }
  FFDebug("I-RDB034014", "Network became reachable. Trigger a connection attempt");
  // Resets the back-off, so an attempt that may still have to wait up to 30 s is replaced by one
  // that runs at once.
  retryHelper_->signalSuccess();
  if (connectionState_ == ConnectionStateDisconnected) tryScheduleReconnect();
}

void FPersistentConnection::enteringForeground() {
  retryHelper_->signalSuccess();
  if (connectionState_ == ConnectionStateDisconnected) tryScheduleReconnect();
}

void FPersistentConnection::tryScheduleReconnect() {
  if (!shouldReconnect()) return;
  const bool forceRefresh = forceAuthTokenRefresh_;
  forceAuthTokenRefresh_ = false;
  FFDebug("I-RDB034008", "Scheduling connection attempt");
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  retryHelper_->retry([weak, forceRefresh] {
    auto self = weak.lock();
    if (!self) return;
    FFDebug("I-RDB034009", "Trying to fetch auth token");
    self->connectionState_ = ConnectionStateGettingToken;
    // Each fetch gets a number because a provider may answer late: once attempt 4 has begun, the
    // answer to attempt 3 is dropped and cannot open a connection.
    const uint64_t attempt = ++self->currentFetchTokenAttempt_;
    auto provider = self->config_->authTokenProvider();
    auto onToken = [weak, attempt](const std::optional<std::string>& token,
                                   const os::ErrorPtr& error) {
      auto s = weak.lock();
      if (!s) return;
      if (attempt != s->currentFetchTokenAttempt_) {
        FFDebug("I-RDB034013",
                "Ignoring fetch token result, because this was not the latest attempt.");
        return;
      }
      if (error) {
        s->connectionState_ = ConnectionStateDisconnected;
        FFDebug("I-RDB034010", "Error fetching token: %s", error->localizedDescription().c_str());
        // The helper has not been told of a success, so a failed token fetch goes through the same
        // back-off as a failed connection.
        s->tryScheduleReconnect();
        return;
      }
      if (s->connectionState_ == ConnectionStateGettingToken) {
        FFDebug("I-RDB034011", "Successfully fetched token, opening connection");
        s->openNetworkConnectionWithToken(token);
      } else {
        FFDebug("I-RDB034012",
                "Not opening connection after token refresh, because connection was set to "
                "disconnected.");
      }
    };
    // Without a provider the client goes on with no token, through the same callback and therefore
    // the same checks.
    if (provider)
      provider->fetchTokenForcingRefresh(forceRefresh, onToken);
    else
      onToken(std::nullopt, nullptr);
  });
}

void FPersistentConnection::openNetworkConnectionWithToken(
    const std::optional<std::string>& token) {
  // restoreAuth() sends this token once the connection is ready. refreshAuthToken() may replace it
  // in the meantime, and the newer one is then sent.
  authToken_ = token;
  connectionState_ = ConnectionStateConnecting;
  realtime_ = FConnection::create(repoInfo_, dispatchQueue_, lastSessionID_, config_->resolver());
  // The delegate is set before open(), so that no event of the connection can come before there is
  // someone to receive it.
  realtime_->setDelegate(shared_from_this());
  realtime_->open();
}

void FPersistentConnection::onReady(FConnection&, double timestamp, const std::string& sessionID) {
  FFDebug("I-RDB034003", "On ready");
  lastConnectionEstablishedTime_ = os::dispatch::now();
  FFDebug("I-RDB034041", "Handling timestamp: %f", timestamp);
  // Server milliseconds minus local milliseconds: a timestamp of 1000500 against a local clock of
  // 1000 s gives 500, meaning the server's clock is half a second ahead.
  const double offset = timestamp - os::dispatch::now() * 1000.0;
  if (auto d = delegate_.lock())
    d->onServerInfoUpdate(*this, os::Dictionary{{"serverTimeOffset", offset}});
  // The flag is cleared below, so reconnects of this object do not send these counts again.
  if (firstConnection_) sendConnectStats();
  restoreAuth();
  firstConnection_ = false;
  lastSessionID_ = sessionID;
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  // Posted rather than called, so the delegate hears of the connection only after this handler has
  // finished and its first requests have been handed over.
  dispatchQueue_->async([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (auto d = s->delegate_.lock()) d->onConnect(*s);
  });
}

void FPersistentConnection::restoreAuth() {
  FFDebug("I-RDB034033", "Calling restore state");
  if (!authToken_) {
    FFDebug("I-RDB034034", "Not restoring auth because token is nil");
    connectionState_ = ConnectionStateConnected;
    restoreState();
  } else {
    FFDebug("I-RDB034035", "Restoring auth");
    // Writes stay stored in this state. The auth reply moves it on to Connected and then restores
    // listens and writes.
    connectionState_ = ConnectionStateAuthenticating;
    sendAuthAndRestoreStateAfterComplete(true);
  }
}

void FPersistentConnection::sendAuthAndRestoreStateAfterComplete(bool restoreStateAfterComplete) {
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  sendAction(
      "auth", os::Dictionary{{"cred", *authToken_}}, true,
      [weak, restoreStateAfterComplete](const os::Value& body) {
        auto s = weak.lock();
        if (!s) return;
        // Must come before restoreState(), whose writes go out only in the Connected state.
        s->connectionState_ = ConnectionStateConnected;
        const std::string status = body["s"].asString();
        const std::string reason = body.find("d") ? body["d"].asString("error") : "error";
        if (status == "ok") {
          if (restoreStateAfterComplete) s->restoreState();
          return;
        }
        s->authToken_.reset();
        // Set before close(), because onDisconnect() runs inside that call and may schedule the
        // next attempt, which reads the flag at that moment.
        s->forceAuthTokenRefresh_ = true;
        if (status == "expired_token") {
          FFDebug("I-RDB034017", "Authentication failed: %s (%s)", status.c_str(), reason.c_str());
        } else {
          FFWarn("I-RDB034018", "Authentication failed: %s (%s)", status.c_str(), reason.c_str());
        }
        if (s->realtime_) s->realtime_->close();
      });
}

void FPersistentConnection::refreshAuthToken(const std::optional<std::string>& token) {
  // Without a connection the token is only stored. If one is just opening, restoreAuth() sends it;
  // an attempt that has yet to fetch its token overwrites it with the fetched one.
  authToken_ = token;
  if (!connected()) return;
  if (!token)
    sendAction("unauth", os::Dictionary{}, false, nullptr);
  else
    sendAuthAndRestoreStateAfterComplete(false);
}

void FPersistentConnection::onAuthRevokedWithStatus(const std::string& status,
                                                    const std::string& reason) {
  if (status == "expired_token") {
    FFDebug("I-RDB034019", "Auth token revoked: %s (%s)", status.c_str(), reason.c_str());
  } else {
    FFWarn("I-RDB034020", "Auth token revoked: %s (%s)", status.c_str(), reason.c_str());
  }
  // As after a refused auth request, the token and the flag are settled before close() leads into
  // the next attempt.
  authToken_.reset();
  forceAuthTokenRefresh_ = true;
  if (realtime_) realtime_->close();
}

void FPersistentConnection::onDisconnect(FConnection&, FDisconnectReason reason) {
  FFDebug("I-RDB034004", "Got on disconnect due to %s",
          reason == DISCONNECT_REASON_SERVER_RESET ? "server_reset" : "other");
  // Changed before the callbacks below run, so a write made from one of them is stored for the
  // next connection instead of being sent.
  connectionState_ = ConnectionStateDisconnected;
  realtime_.reset();
  // The drain notice would have come from the old connection. Left set, this flag would keep
  // sendQueuedWrites() from sending on the new one.
  waitingForRoom_ = false;
  cancelSentTransactions();
  // Replies to these numbers can no longer arrive. Puts do not depend on this table to survive:
  // they stay in outstandingPuts_ and get new numbers when sent again.
  requestCBHash_.clear();
  // The next connection counts its own listens; a leftover count would hold back put results
  // there.
  unackedListensCount_ = 0;
  // Acknowledgements held back for listen replies that will never come.
  ackPuts();
  // On-disconnect operations still waiting for their answer go back to the
  // front of the queue, in their order, to be sent on the next connection.
  if (!onDisconnectInFlight_.empty()) {
    // With requests 7 and 8 unanswered and one operation still queued, the new order is 7, 8, then
    // the queued one. Each draws a fresh request number when it is sent.
    std::vector<FTupleOnDisconnect> again;
    for (auto& [number, op] : onDisconnectInFlight_) again.push_back(std::move(op));
    onDisconnectInFlight_.clear();
    again.insert(again.end(), std::make_move_iterator(onDisconnectQueue_.begin()),
                 std::make_move_iterator(onDisconnectQueue_.end()));
    onDisconnectQueue_ = std::move(again);
  }
  if (shouldReconnect()) {
    // Only a connection that lasted longer than the set delay counts as a success. One that drops
    // soon after onReady() leaves the back-off as it is, and a time of zero means onReady() was
    // not reached.
    const double uptime = os::dispatch::now() - lastConnectionEstablishedTime_;
    const bool lastConnectionWasSuccessful =
        lastConnectionEstablishedTime_ > 0 && uptime > kSuccessfulConnectionEstablishedDelay;
    if (reason == DISCONNECT_REASON_SERVER_RESET || lastConnectionWasSuccessful)
      retryHelper_->signalSuccess();
    tryScheduleReconnect();
  }
  // Cleared only after the uptime was worked out, so that an attempt which never becomes ready is
  // not credited with this connection's start.
  lastConnectionEstablishedTime_ = 0;
  if (auto d = delegate_.lock()) d->onDisconnect(*this);
}

void FPersistentConnection::onKill(FConnection&, const std::string& reason) {
  FFWarn("I-RDB034005",
         "Rudivoze Database connection was forcefully killed by the server.  Will not attempt "
         "reconnect. Reason: %s",
         reason.c_str());
  // The reason stays in the set after the close, until resumeForReason() is called with it.
  interruptForReason(kInterruptReasonServerKill);
}

void FPersistentConnection::sendConnectStats() {
  os::Dictionary stats;
  if (config_->persistenceEnabled()) stats["persistence.ios.enabled"] = 1;
  std::string version = FRepoInfo::kSdkVersion;
  // Version 1.2.3 is counted under the name "sdk.objc.1-2-3".
  std::replace(version.begin(), version.end(), '.', '-');
  stats["sdk.objc." + version] = 1;
  FFDebug("I-RDB034044", "Sending first connection stats");
  ++statsSent_;
  sendStats(stats);
}

// ---- requests ---------------------------------------------------------------------------

uint64_t FPersistentConnection::sendAction(const std::string& action, const os::Value& body,
                                           bool sensitive, ReplyCallback callback) {
  // The number is used up even when the request cannot be written. In that case the callback runs
  // before this method returns, so a caller must have its own records in place before it calls.
  const uint64_t number = requestNumber_.getAndIncrement();
  os::Value request = os::Dictionary{{"r", number}, {"a", action}, {"b", body}};
  if (realtime_ && !realtime_->sendRequest(request, sensitive)) {
    // Nothing went out: the request fails here, and only this request.
    if (callback) callback(unwritableReply());
    return number;
  }
  if (callback) requestCBHash_[number] = std::move(callback);
  return number;
}

void FPersistentConnection::onDataMessage(FConnection&, os::Value&& message) {
  if (const os::Value* r = message.find("r")) {
    // Read as 32 unsigned bits: a reply numbered -1 would look up request 4294967295.
    const uint64_t number = uint64_t(uint32_t(r->asInt64()));
    os::Value body = message["b"];
    // An error without a body is put into the usual form of status and reason, so callbacks have
    // one shape to handle.
    if (const os::Value* error = message.find("error"); error && !message.find("b")) {
      FFWarn("I-RDB034046", "Server error for request %llu: %s", (unsigned long long)number,
             error->description().c_str());
      body =
          os::Dictionary{{"s", kServerErrorStatus}, {"d", error->asString(error->description())}};
    }
    auto it = requestCBHash_.find(number);
    if (it == requestCBHash_.end()) return;
    // Taken out of the table before it is called, since the callback may send requests or close
    // the connection, which changes or clears the table.
    ReplyCallback callback = std::move(it->second);
    requestCBHash_.erase(it);
    callback(normalizedReply(body, number));
    return;
  }
  if (const os::Value* a = message.find("a")) {
    const std::string action = a->asString();
    os::Value body;
    // The body is moved out of the message rather than copied, which spares a second copy of a
    // large push.
    if (os::Dictionary* members = message.getDictionary()) {
      auto it = members->find("b");
      if (it != members->end()) body = std::move(it->second);
    }
    // What a push carries is checked before it is applied; should applying
    // it still fail, the push is dropped here rather than ending the
    // process in the queue that delivered it.
    try {
      onDataPushWithAction(action, std::move(body));
    } catch (const std::exception& e) {
      FFWarn("I-RDB034049", "Dropped a %s push from the server that could not be applied: %s",
             action.c_str(), e.what());
    }
    return;
  }
  if (const os::Value* error = message.find("error")) {
    handleServerError(error->asString(error->description()));
    return;
  }
}

void FPersistentConnection::handleServerError(const std::string& text) {
  // An error that names no request fails none of them; the connection
  // stays, so this client's on-disconnect writes do not run at the server.
  FFLog("I-RDB034047", "RudivozeDatabaseServerError: %s", text.c_str());
}

void FPersistentConnection::listen(const FListenQuery& query, std::optional<int64_t> tagId,
                                   std::shared_ptr<FSyncTreeHash> hash, ListenCallback onComplete) {
  FFDebug("I-RDB034001", "Listen called for %s", query.identity().c_str());
  auto listen = std::make_shared<FOutstandingQuery>();
  listen->query = query;
  listen->tagId = tagId;
  listen->syncTreeHash = std::move(hash);
  listen->onComplete = std::move(onComplete);
  // A listen with the same path and parameters replaces the earlier one. sendListen() tells a late
  // reply to the old one apart by comparing pointers.
  listens_[query] = listen;
  if (connected()) sendListen(listen);
}

void FPersistentConnection::sendListen(const std::shared_ptr<FOutstandingQuery>& listen) {
  const FListenQuery& query = listen->query;
  FFDebug("I-RDB034026", "Listen for %s", query.identity().c_str());
  os::Dictionary body{{"p", query.path->toString()}};
  // Parameters travel only together with a tag, which a push can carry back to name the query it
  // belongs to.
  if (listen->tagId) {
    body["q"] = query.wireParams;
    body["t"] = *listen->tagId;
  }
  if (listen->syncTreeHash) {
    body["h"] = listen->syncTreeHash->simpleHash();
    if (listen->syncTreeHash->includeCompoundHash()) {
      if (auto ch = listen->syncTreeHash->compoundHash()) {
        os::Array hs, ps;
        for (const auto& h : ch->hashes()) hs.emplace_back(h);
        for (const auto& p : ch->posts()) ps.emplace_back(p->wireFormat());
        body["ch"] = os::Dictionary{{"hs", hs}, {"ps", ps}};
      }
    }
  } else {
    body["h"] = "";
  }
  // Counted first: a request that cannot be written is answered at once.
  ++unackedListensCount_;
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  sendAction("q", body, false, [weak, listen](const os::Value& reply) {
    auto s = weak.lock();
    if (!s) return;
    FFDebug("I-RDB034027", "Listen response %s", reply.description().c_str());
    s->warnOnListenWarnings(listen->query, reply["d"]);
    auto it = s->listens_.find(listen->query);
    // A listen removed or replaced since it was sent gets no callback, yet its reply still lowers
    // the count below; skipping that would hold back put results.
    if (it != s->listens_.end() && it->second == listen) {
      const std::string status = reply["s"].asString();
      // Removed before the callback runs, so a refused listen is neither found by it nor sent
      // again after a reconnect.
      if (status != "ok") s->removeListen(listen->query);
      if (listen->onComplete) listen->onComplete(status);
    }
    if (s->unackedListensCount_ > 0) --s->unackedListensCount_;
    // The last missing listen reply has come, so the put results held back by sendPut() are
    // delivered now.
    if (s->unackedListensCount_ == 0) s->ackPuts();
  });
}

void FPersistentConnection::warnOnListenWarnings(const FListenQuery& query,
                                                 const os::Value& payload) {
  const os::Array* warnings = payload["w"].getArray();
  if (!warnings) return;
  for (const auto& w : *warnings) {
    if (w.asString() == "no_index") {
      std::string indexSpec = "\".indexOn\": \"" + query.indexDefinition + "\"";
      FFWarn("I-RDB034028",
             "Using an unspecified index. Your data will be downloaded and filtered on the client. "
             "Consider adding %s at %s to your security rules for better performance",
             indexSpec.c_str(), query.path->description().c_str());
    }
  }
}

void FPersistentConnection::unlisten(const FListenQuery& query, std::optional<int64_t> tagId) {
  FFDebug("I-RDB034002", "Unlistening for %s", query.identity().c_str());
  auto removed = removeListen(query);
  // Nothing is sent for a listen that is already gone, for example after a refusal or a
  // revocation. Without a connection, taking it out of the table is enough, because restoreState()
  // no longer finds it.
  if (removed && connected()) sendUnlisten(query, tagId);
}

void FPersistentConnection::sendUnlisten(const FListenQuery& query, std::optional<int64_t> tagId) {
  FFDebug("I-RDB034023", "Unlisten on %s for %s", query.path->toString().c_str(),
          query.identity().c_str());
  os::Dictionary body{{"p", query.path->toString()}};
  if (tagId) {
    body["q"] = query.wireParams;
    body["t"] = *tagId;
  }
  sendAction("n", body, false, nullptr);
}

std::shared_ptr<FOutstandingQuery> FPersistentConnection::removeListen(const FListenQuery& query) {
  auto it = listens_.find(query);
  if (it == listens_.end()) {
    FFDebug("I-RDB034039", "Trying to remove listener for query %s but no listener exists",
            query.identity().c_str());
    return nullptr;
  }
  auto removed = it->second;
  listens_.erase(it);
  return removed;
}

std::vector<std::shared_ptr<FOutstandingQuery>> FPersistentConnection::removeAllListensAtPath(
    const FPathPtr& path) {
  FFDebug("I-RDB034040", "Removing all listens at path %s", path->toString().c_str());
  std::vector<std::shared_ptr<FOutstandingQuery>> removed;
  for (auto it = listens_.begin(); it != listens_.end();) {
    // Only the exact path matches: removing the listens at "a" leaves those at "a/b" in place,
    // while different queries at "a" all go.
    if (it->first.path->toString() == path->toString()) {
      removed.push_back(it->second);
      it = listens_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<FListenQuery> FPersistentConnection::dumpListens() const {
  std::vector<FListenQuery> out;
  for (const auto& [q, l] : listens_) out.push_back(q);
  return out;
}

void FPersistentConnection::putData(const os::Value& data, const std::string& pathString,
                                    const std::optional<std::string>& hash,
                                    FStatusCallback onComplete) {
  putInternal(data, "p", pathString, hash, std::move(onComplete));
}

void FPersistentConnection::mergeData(const os::Value& data, const std::string& pathString,
                                      FStatusCallback onComplete) {
  putInternal(data, "m", pathString, std::nullopt, std::move(onComplete));
}

void FPersistentConnection::putInternal(const os::Value& data, const std::string& action,
                                        const std::string& pathString,
                                        const std::optional<std::string>& hash,
                                        FStatusCallback onComplete) {
  os::Dictionary request{{"p", pathString}, {"d", data}};
  // The hash is also what cancelSentTransactions() goes by when the connection drops.
  if (hash) request["h"] = *hash;
  auto put = std::make_shared<FOutstandingPut>();
  put->action = action;
  put->request = std::move(request);
  put->onCompleteBlock = std::move(onComplete);
  // The index fixes the sending order and stays with the put across reconnects, unlike the request
  // number, which is new each time it is sent.
  const uint64_t index = putCounter_.getAndIncrement();
  outstandingPuts_[index] = put;
  if (canSendWrites()) {
    FFDebug("I-RDB034024", "Was connected, and added as index: %llu", (unsigned long long)index);
    // Goes through the queue instead of sending this put directly, so that earlier puts still
    // waiting for room keep their place before it.
    sendQueuedWrites();
  } else {
    FFDebug("I-RDB034025",
            "Wasn't connected or writes paused, so added to outstanding puts only. Path: %s",
            pathString.c_str());
  }
}

void FPersistentConnection::sendPut(uint64_t index) {
  auto put = outstandingPuts_.at(index);
  // Marked before sending, because a put that cannot be written is answered and erased inside
  // sendAction(). The index must be stored when this method is called, or at() throws.
  put->sent = true;
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  sendAction(put->action, put->request, false, [weak, put, index](const os::Value& reply) {
    auto s = weak.lock();
    if (!s) return;
    auto it = s->outstandingPuts_.find(index);
    // The put may have been purged, and so answered, while its request was under way; its callback
    // must not be called a second time.
    if (it == s->outstandingPuts_.end() || it->second != put) {
      FFDebug("I-RDB034022", "Ignoring on complete for put %llu because it was already removed",
              (unsigned long long)index);
      return;
    }
    s->outstandingPuts_.erase(it);
    if (!put->onCompleteBlock) return;
    const std::string status = reply["s"].asString();
    std::optional<std::string> reason = reasonOf(reply);
    // While listens are unanswered the result is held. With two missing listen replies it is
    // delivered when the second brings the count to zero.
    if (s->unackedListensCount_ > 0) {
      s->putsToAck_.push_back({put->onCompleteBlock, status, reason});
    } else {
      put->onCompleteBlock(status, reason);
    }
  });
}

void FPersistentConnection::ackPuts() {
  // The list is taken over before the callbacks run, so a result added or a nested ackPuts() from
  // one of them neither disturbs this loop nor delivers a result twice.
  auto held = std::move(putsToAck_);
  putsToAck_.clear();
  for (auto& t : held) t.block(t.status, t.errorReason);
}

void FPersistentConnection::cancelSentTransactions() {
  std::vector<FStatusCallback> cancelled;
  for (auto it = outstandingPuts_.begin(); it != outstandingPuts_.end();) {
    // Gives up writes that were sent and carry a hash; the server may or may not have applied
    // them. Plain writes and transactions not yet sent stay stored and go out after the reconnect.
    if (it->second->sent && it->second->request.find("h")) {
      if (it->second->onCompleteBlock) cancelled.push_back(it->second->onCompleteBlock);
      it = outstandingPuts_.erase(it);
    } else {
      ++it;
    }
  }
  // Called only after the loop, since a callback may store a new put or purge them all, which must
  // not happen while the iterator is in use.
  for (auto& cb : cancelled)
    cb("disconnect", std::string("Client was disconnected while running a transaction"));
}

void FPersistentConnection::onDisconnectPutData(const os::Value& data, const FPathPtr& path,
                                                FStatusCallback onComplete) {
  queueOrSendOnDisconnect({path->description(), "o", data, std::move(onComplete)});
}

void FPersistentConnection::onDisconnectMergeData(const os::Value& data, const FPathPtr& path,
                                                  FStatusCallback onComplete) {
  queueOrSendOnDisconnect({path->description(), "om", data, std::move(onComplete)});
}

void FPersistentConnection::onDisconnectCancelPath(const FPathPtr& path,
                                                   FStatusCallback onComplete) {
  queueOrSendOnDisconnect({path->description(), "oc", os::Value(), std::move(onComplete)});
}

void FPersistentConnection::queueOrSendOnDisconnect(FTupleOnDisconnect op) {
  // Queued first even on a live connection, so that it takes its turn behind earlier operations
  // and waits for room as puts do.
  onDisconnectQueue_.push_back(std::move(op));
  if (canSendWrites()) sendQueuedWrites();
}

void FPersistentConnection::sendOnDisconnectAction(FTupleOnDisconnect op) {
  os::Value body = os::Dictionary{{"p", op.pathString}, {"d", op.data}};
  FFDebug("I-RDB034021", "onDisconnect %s: %s", op.action.c_str(), body.description().c_str());
  std::weak_ptr<FPersistentConnection> weak = shared_from_this();
  // The number is drawn here rather than in sendAction() because the operation is recorded under
  // it before the request goes out.
  const uint64_t number = requestNumber_.getAndIncrement();
  // Kept until answered, so a connection that drops first cannot lose it.
  onDisconnectInFlight_[number] = op;
  os::Value request = os::Dictionary{{"r", number}, {"a", op.action}, {"b", body}};
  requestCBHash_[number] = [weak, number](const os::Value& reply) {
    auto s = weak.lock();
    if (!s) return;
    auto it = s->onDisconnectInFlight_.find(number);
    if (it == s->onDisconnectInFlight_.end()) return;
    FStatusCallback callback = std::move(it->second.onComplete);
    s->onDisconnectInFlight_.erase(it);
    if (callback) callback(reply["s"].asString(), reasonOf(reply));
  };
  // Nothing went out, so the operation is answered at once. The callback also erases the in-flight
  // entry, which keeps the operation from being queued again at the next disconnect.
  if (realtime_ && !realtime_->sendRequest(request, false)) {
    ReplyCallback callback = std::move(requestCBHash_.at(number));
    requestCBHash_.erase(number);
    callback(unwritableReply());
  }
}

void FPersistentConnection::purgeOutstandingWrites() {
  // Results already known are delivered first, so a put the server has answered is not reported as
  // cancelled.
  ackPuts();
  // Both stores are emptied before the callbacks run, so a write made from one of them is not
  // cancelled along with the old ones. Late replies to these puts find no entry and are ignored.
  auto puts = std::move(outstandingPuts_);
  outstandingPuts_.clear();
  auto queued = std::move(onDisconnectQueue_);
  onDisconnectQueue_.clear();
  for (auto& [index, put] : puts)
    if (put->onCompleteBlock) put->onCompleteBlock("write_canceled", std::nullopt);
  for (auto& op : queued)
    if (op.onComplete) op.onComplete("write_canceled", std::nullopt);
}

// The state must be Connected, or the writes stay put. Listens go before writes, so their missing
// replies are already counted when the first write is answered and its result waits for them.
void FPersistentConnection::restoreState() {
  for (const auto& [query, listen] : listens_) {
    FFDebug("I-RDB034036", "Restoring listen for %s", query.identity().c_str());
    sendListen(listen);
  }
  // Every stored write goes out again on this connection, in order.
  nextPutToSend_ = 0;
  sendQueuedWrites();
}

void FPersistentConnection::sendQueuedWrites() {
  // A send may end the connection: canSendWrites() is asked again each turn.
  while (canSendWrites() && !waitingForRoom_) {
    // nextPutToSend_ is the lowest index still to be looked at on this connection. With puts 3, 5
    // and 8 stored and a value of 4, this finds 5, and the value then becomes 6.
    auto next = outstandingPuts_.lower_bound(nextPutToSend_);
    if (next == outstandingPuts_.end() && onDisconnectQueue_.empty()) return;
    if (realtime_ && !realtime_->hasRoomForRequests()) {
      // The socket is behind: the rest waits, stored, until what was sent
      // has gone out.
      FFDebug("I-RDB034048", "Waiting for the outgoing buffer to drain");
      // Set before the notice is asked for, so a notice that comes at once can clear it again.
      // Until then, new writes are only stored.
      waitingForRoom_ = true;
      realtime_->notifyWhenDrained();
      return;
    }
    if (next != outstandingPuts_.end()) {
      const uint64_t index = next->first;
      // Moved on before sending: a put that cannot be written is answered inside sendPut(), and
      // its callback may enter this method again, which must not pick the same index.
      nextPutToSend_ = index + 1;
      FFDebug("I-RDB034037", "Sending put: %llu", (unsigned long long)index);
      sendPut(index);
    } else {
      // Reached only when no put is left to send. The operation leaves the queue before it is
      // sent, so a nested call cannot send it twice.
      FTupleOnDisconnect op = std::move(onDisconnectQueue_.front());
      onDisconnectQueue_.erase(onDisconnectQueue_.begin());
      sendOnDisconnectAction(std::move(op));
    }
  }
}

void FPersistentConnection::onDrained(FConnection& connection) {
  // A notice from a connection that has since been replaced must not end the wait of the current
  // one.
  if (realtime_.get() != &connection) return;
  waitingForRoom_ = false;
  sendQueuedWrites();
}

void FPersistentConnection::sendStats(const os::Dictionary& stats) {
  if (stats.empty()) {
    FFDebug("I-RDB034043", "Not sending stats because stats are empty");
    return;
  }
  sendAction("s", os::Dictionary{{"c", stats}}, false, [](const os::Value& reply) {
    if (reply["s"].asString() != "ok")
      FFDebug("I-RDB034042", "Failed to send stats: %s", reply["d"].description().c_str());
  });
}

void FPersistentConnection::onDataPushWithAction(const std::string& action, os::Value&& body) {
  // description() writes out the whole body, so that work is skipped when logging is off.
  if (FFIsLoggingEnabled(1))  // pushes may be large
    FFDebug("I-RDB034029", "handleServerMessage: %s, %s", action.c_str(),
            body.description().c_str());
  auto delegate = delegate_.lock();
  // Logs the push and drops it; listens and connection stay as they are. The body is cut to 1024
  // bytes in the log.
  auto malformed = [&](const char* why) {
    // A large push is named by its start.
    constexpr size_t kShown = 1024;
    std::string shown = body.description();
    if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
    FFWarn("I-RDB034030", "Malformed data response from server missing path or data (%s): %s",
           why, shown.c_str());
  };
  if (action == "d" || action == "m") {
    const os::Value* p = body.find("p");
    const os::Value* d = body.find("d");
    if (!p || !d || !p->isString()) return malformed("no path or no data");
    const bool isMerge = action == "m";
    // An empty merge changes nothing, so it is dropped without a warning and before its path is
    // looked at.
    if (isMerge && d->isDictionary() && d->size() == 0) return;
    if (isMerge && !d->isDictionary()) return malformed("a merge that is no object");
    // A set may end in ".priority", to change just the priority; a merge may not.
    if (!isPushPath(*p->getString(), !isMerge)) return malformed("a path the client cannot hold");
    const FPath pushed(*p->getString());
    const std::string* last = pushed.getBack();
    // Data sent to ".priority" must itself be valid as a priority. At other paths this check does
    // not apply.
    if (last && *last == ".priority" && !FValueValidation::validatePriorityValue(*d))
      return malformed("a priority that is none");
    std::optional<int64_t> tag;
    if (!tagOf(body, &tag)) return malformed("a tag that is no number");
    if (!delegate) return;
    // Copied now because `p` points into the body, which is released two lines below; neither `p`
    // nor `d` may be used after that.
    const std::string path = p->asString();
    os::Value data = std::move(body.getDictionary()->find("d")->second);
    // Frees what is left of the push before the delegate applies the data.
    body = os::Value();
    delegate->onDataUpdate(*this, path, std::move(data), isMerge, tag);
  } else if (action == "rm") {
    const os::Value* p = body.find("p");
    const os::Array* ranges = body["d"].getArray();
    if (!ranges || !p || !p->isString()) return malformed("no path or no list of ranges");
    if (!isPushPath(*p->getString(), false)) return malformed("a path the client cannot hold");
    std::optional<int64_t> tag;
    if (!tagOf(body, &tag)) return malformed("a tag that is no number");
    std::string why;
    std::optional<std::vector<FRangeMerge>> merges = rangeMergesOf(*ranges, &why);
    if (!merges) return malformed(why.c_str());
    if (delegate) delegate->onRangeMerge(*this, *merges, p->asString(), tag);
  } else if (action == "ac") {
    if (!body["s"].isString()) return malformed("no status");
    onAuthRevokedWithStatus(body["s"].asString(), body["d"].asString());
  } else if (action == "c") {
    if (!body["p"].isString()) return malformed("no path");
    // The listens have left the table before their callbacks run, so a reconnect does not ask for
    // them again.
    auto removed = removeAllListensAtPath(FPath::pathWithString(body["p"].asString()));
    for (auto& l : removed)
      if (l->onComplete) l->onComplete("permission_denied");
  } else if (action == "sd") {
    const os::Value* msg = body.find("msg");
    if (!msg) return;
    std::string text = msg->asString();
    size_t start = 0;
    while (true) {
      // Each line of the text is logged apart. For the last one find() gives npos, and the length
      // npos - start makes substr() take all that is left.
      size_t nl = text.find('\n', start);
      FFWarn("I-RDB034031", "%s", text.substr(start, nl - start).c_str());
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else {
    FFDebug("I-RDB034032", "Unsupported action from server: %s", action.c_str());
  }
}
