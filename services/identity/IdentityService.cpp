/*
 * Serves the HTTP side of the service and the calls a test steers it with. A GET or POST other
 * than the web handler page goes through handle(): it is recorded, may use up one queued fault,
 * has its API key checked and is passed by dispatch() to an endpoint method, whose Refusal
 * exception becomes the error answer. Server threads and test calls share one State. Its mutex mu
 * is not recursive and is held while an endpoint method runs, so such a method must not lock it
 * again.
 */
#include "services/identity/IdentityService.h"

#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

// ---- faults and records ------------------------------------------------------

IdentityFault IdentityFault::delay(double seconds) {
  IdentityFault f;
  f.kind = Kind::Delay;
  f.delaySeconds = seconds;
  return f;
}

IdentityFault IdentityFault::dropConnection() {
  IdentityFault f;
  f.kind = Kind::DropConnection;
  return f;
}

IdentityFault IdentityFault::reply(int status, std::string body, std::string contentType) {
  IdentityFault f;
  f.kind = Kind::Reply;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

IdentityFault IdentityFault::serverErrorNonJSON() {
  return reply(500, "<html><body>Internal Server Error</body></html>", "text/html");
}

IdentityFault IdentityFault::malformedJSON(int status) {
  // The text stops after a colon, so a JSON parser fails on it even with status 200 and a JSON
  // content type.
  return reply(status, "{\"kind\": \"identitytoolkit#broken\", \"idToken\": ");
}

IdentityFault IdentityFault::unknownErrorMessage(const std::string& message) {
  // The same shape as errorBody() builds, so a client parses it like an ordinary refusal and only
  // the message is strange. The "code" member repeats the HTTP status below.
  json body{
      {"error",
       {{"code", 400},
        {"message", message},
        {"errors",
         json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
  return reply(400, body.dump());
}

std::string IdentityRecordedRequest::header(const std::string& name) const {
  // The multimap compares keys with case, so find("content-type") would miss "Content-Type"; hence
  // the scan. An absent header and an empty one both give "".
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

namespace {

// Body keys whose values are secrets: never logged.
const std::set<std::string>& secretKeys() {
  // Built on first use, which C++ makes thread-safe, and shared afterwards. Names match exactly,
  // case included, so a new secret body member must be added here or it is logged in the clear.
  static const std::set<std::string> keys{"password",
                                          "newPassword",
                                          "idToken",
                                          "refreshToken",
                                          "refresh_token",
                                          "access_token",
                                          "id_token",
                                          "oobCode",
                                          "code",
                                          "token",
                                          "temporaryProof",
                                          "iosSecret",
                                          "iosReceipt",
                                          "sessionInfo",
                                          "postBody",
                                          "pendingToken",
                                          "oauthIdToken",
                                          "oauthAccessToken",
                                          "oauthTokenSecret",
                                          "signature",
                                          "salt",
                                          "appToken",
                                          "secret",
                                          "receipt",
                                          "passwordHash",
                                          "pendingIdToken",
                                          "captchaResponse",
                                          "challengeToken"};
  return keys;
}

// Rewrites the value in place at every depth, so it must be given a copy made for logging, as
// maskedBody() does.
void maskSecrets(json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // Only strings are masked: {"code": "123456"} is hidden, while the numeric status in
      // {"error": {"code": 400}} stays readable. An object or array under a secret name is
      // searched instead.
      if (secretKeys().count(key) && member.is_string()) {
        member = kSecretMark;
      } else {
        maskSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskSecrets(element);
  }
}

std::string maskedBody(const std::string& body) {
  if (body.empty()) return "(no body)";
  json parsed = json::parse(body, nullptr, false);
  // A body that does not parse is logged by its size alone, since a secret inside it could not be
  // located.
  if (parsed.is_discarded()) return "(" + std::to_string(body.size()) + " bytes, not JSON)";
  maskSecrets(parsed);
  return parsed.dump();
}

std::string maskedQuery(const std::string& query) {
  // Every value of "key" (the API key) is masked; other parameters stay.
  std::string out;
  size_t start = 0;
  // For "key=abc&alt=json" the first part ends at 7 and start becomes 8; the second ends at 16,
  // the size, and start 17 ends the loop. The <= gives a trailing '&' its last empty part, so it
  // survives in the output.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (part.rfind("key=", 0) == 0) part = std::string("key=") + kSecretMark;
    if (!out.empty()) out += '&';
    out += part;
    start = end + 1;
  }
  return out;
}

}  // namespace

json IdentityService::State::dispatch(const std::string& endpoint, const std::string& method,
                                      const json& body) {
  // Comes before the method test because this endpoint also answers GET; the others need POST.
  if (endpoint == "getProjectConfig") return getProjectConfig();
  if (method != "POST") refuse("METHOD_NOT_ALLOWED", 405);
  if (endpoint == "signupNewUser") return signupNewUser(body);
  if (endpoint == "verifyPassword") return verifyPassword(body);
  if (endpoint == "verifyCustomToken") return verifyCustomToken(body);
  if (endpoint == "getAccountInfo") return getAccountInfo(body);
  if (endpoint == "setAccountInfo") return setAccountInfo(body);
  if (endpoint == "deleteAccount") return deleteAccount(body);
  if (endpoint == "getOobConfirmationCode") return getOobConfirmationCode(body);
  if (endpoint == "resetPassword") return resetPassword(body);
  if (endpoint == "emailLinkSignin") return emailLinkSignin(body);
  if (endpoint == "createAuthUri") return createAuthUri(body);
  if (endpoint == "verifyAssertion") return verifyAssertion(body);
  if (endpoint == "verifyClient") return verifyClient(body);
  if (endpoint == "sendVerificationCode") return sendVerificationCode(body);
  if (endpoint == "verifyPhoneNumber") return verifyPhoneNumber(body);
  if (endpoint == "signInWithGameCenter") return signInWithGameCenter(body);
  if (endpoint == "token") return token(body);
  // refuse() throws, so control does not run off the end without a value.
  refuse("NOT_FOUND", 404);
}

json IdentityService::State::errorBody(const Refusal& r) {
  return json{
      {"error",
       {{"code", r.status},
        {"message", r.message},
        {"errors",
         json::array({{{"message", r.message}, {"domain", "global"}, {"reason", r.reason}}})}}}};
}

void IdentityService::State::handle(const httplib::Request& req, httplib::Response& res) {
  IdentityRecordedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  // Taken from the raw target, so the record keeps the query's escapes as they were sent.
  auto q = req.target.find('?');
  if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) entry.headers.emplace(k, v);
  entry.body = req.body;
  // Must be built before entry is moved into recorded, because it reads entry.query.
  std::string line =
      req.method + " " + req.path + "?" + maskedQuery(entry.query) + " " + maskedBody(req.body);

  // Stays empty for an unknown path; such a request is still recorded and logged before it is
  // refused with 404.
  std::string endpoint;
  if (req.path.rfind(kToolkitPrefix, 0) == 0) {
    endpoint = req.path.substr(strlen(kToolkitPrefix));
  } else if (req.path == kTokenPath) {
    endpoint = "token";
  }
  std::optional<IdentityFault> fault;
  {
    // Recording and taking the fault share one lock, so two requests at once cannot get the same
    // fault.
    std::lock_guard<std::mutex> lock(mu);
    recorded.push_back(std::move(entry));
    auto it = faults.find(endpoint);
    if (it != faults.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.pop_front();
    }
  }
  log(line + (fault ? " [fault]" : ""));

  // Faults act before the key check, so even a request with a wrong key gets one. Drop and Reply
  // return here without touching accounts; Delay goes on to the normal answer.
  if (fault) {
    if (fault->kind == IdentityFault::Kind::Delay) {
      // The wait releases mu, so other requests proceed meanwhile, and stop() can end it early
      // through stopping.
      std::unique_lock<std::mutex> lock(mu);
      stopped.wait_for(lock, std::chrono::duration<double>(fault->delaySeconds),
                       [&] { return stopping; });
    } else if (fault->kind == IdentityFault::Kind::DropConnection) {
      res.status = 200;
      // Promises 64 bytes, but the provider returns false before writing any, which makes httplib
      // abandon the answer.
      res.set_content_provider(64, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    } else {
      res.status = fault->status;
      res.set_content(fault->body, fault->contentType);
      return;
    }
  }

  int status = 200;
  json answer;
  try {
    if (endpoint.empty()) refuse("NOT_FOUND", 404);
    // checkKey() locks mu itself, so it has to run before the lock taken for dispatch().
    if (!checkKey(req)) {
      Refusal r{"API key not valid. Please pass a valid API key.", 400, "keyInvalid"};
      throw r;
    }
    // An empty body becomes {}, so the endpoint can name the missing member itself. Arrays and
    // plain values are refused because endpoints look members up by name.
    json body = json::object();
    if (!req.body.empty()) {
      body = json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) refuse("INVALID_JSON_PAYLOAD");
    }
    // Held for the whole dispatch: endpoints run one at a time and can keep Account pointers
    // between steps. Leaving the try block releases it, also when a Refusal is thrown, which lets
    // the next block lock again.
    std::lock_guard<std::mutex> lock(mu);
    answer = dispatch(endpoint, req.method, body);
  } catch (const Refusal& r) {
    status = r.status;
    answer = errorBody(r);
  }
  {
    // Runs after refusals too, since an endpoint may change state before it refuses:
    // verifyPhoneNumber spends the session before it answers USER_DISABLED.
    std::lock_guard<std::mutex> lock(mu);
    saveState();
  }
  sendPendingPushes();
  log("  -> " + std::to_string(status) + " " + maskedBody(answer.dump()));
  res.status = status;
  res.set_content(answer.dump(), "application/json; charset=UTF-8");
}

bool IdentityService::State::checkKey(const httplib::Request& req) {
  std::string key = req.has_param("key") ? req.get_param_value("key") : std::string();
  std::lock_guard<std::mutex> lock(mu);
  // An empty key fails even if "" was put among the accepted keys.
  return !key.empty() && apiKeys.count(key);
}

IdentityService::IdentityService(Options options) : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  // Reads s_->options because the parameter has been moved from.
  for (const auto& key : s_->options.apiKeys) s_->apiKeys.insert(key);
}

IdentityService::~IdentityService() {
  stop();
}

bool IdentityService::start() {
  // A repeated call starts nothing new and reports how the first one ended. After a failed one,
  // stop() must clear the server before another try.
  if (s_->server) return s_->port != 0;
  if (!s_->signer.isValid()) return false;
  s_->server = loopback::makeServer(s_->options.certificateFile, s_->options.privateKeyFile);
  if (!s_->server) return false;
  // The server belongs to State, so handlers holding a shared_ptr to State would form a cycle and
  // keep both alive for good.
  std::weak_ptr<State> weak = s_;
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto s = weak.lock()) s->handle(req, res);
  };
  // httplib tries routes in the order they were added, so this one must come before the catch-all
  // pattern below.
  s_->server->Get("/__/auth/handler", [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto s = weak.lock()) s->handleWebHandler(req, res);
  });
  s_->server->Get(R"(/.*)", handler);
  s_->server->Post(R"(/.*)", handler);
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    // Cleared before serving: after an earlier stop() it is still true, and delay faults would end
    // at once.
    s_->stopping = false;
  }
  s_->port = loopback::serveOnLoopback(*s_->server, s_->thread);
  return s_->port != 0;
}

// Does nothing without a server, so the destructor may call it after an explicit stop().
void IdentityService::stop() {
  if (!s_->server) return;
  {
    // Setting the flag under mu keeps a delayed request from missing the wake-up between its test
    // and its wait. The lock must be gone before join(), because running requests need it to
    // finish.
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopping = true;
  }
  s_->stopped.notify_all();
  s_->server->stop();
  if (s_->thread.joinable()) s_->thread.join();
  s_->server.reset();
}

uint16_t IdentityService::port() const {
  return s_->port;
}

std::string IdentityService::baseURL() const {
  // The certificate file alone decides the scheme.
  bool tls = !s_->options.certificateFile.empty();
  return std::string(tls ? "https" : "http") + "://" + hostAndPort();
}

std::string IdentityService::hostAndPort() const {
  return "127.0.0.1:" + std::to_string(s_->port);
}

void IdentityService::acceptAPIKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->apiKeys.insert(key);
}

void IdentityService::setIDTokenLifetime(double seconds) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->options.idTokenLifetime = seconds;
}

void IdentityService::advanceClock(double seconds) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Calls add up: 1800 twice moves the clock an hour ahead.
  s_->clockOffset += seconds;
}

void IdentityService::injectFault(const std::string& endpoint, IdentityFault fault) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // The name must be what handle() derives from the path, such as "verifyPassword" or "token". It
  // is not checked, so a fault under a misspelled name just stays queued.
  s_->faults[endpoint].push_back(std::move(fault));
}

std::vector<IdentityRecordedRequest> IdentityService::requests() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  return s_->recorded;
}

void IdentityService::clearRequests() {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->recorded.clear();
}

std::vector<IdentitySentCode> IdentityService::sentCodes() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->sentCodes;
}

std::string IdentityService::publicKeyPEM() const {
  return s_->signer.publicKeyPEM();
}

std::string IdentityService::projectID() const {
  return s_->options.projectID;
}

std::string IdentityService::signCustomToken(const std::string& uid) const {
  return signCustomTokenForAudience(uid, s_->customTokenAudience());
}

std::string IdentityService::signCustomTokenForAudience(const std::string& uid,
                                                        const std::string& aud) const {
  double t;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    t = s_->now();
  }
  // Times are cut to whole seconds: at t = 1000.5, "iat" is 1000 and "exp" is 4600.
  json claims{{"iss", "custom-token-issuer@morvi.invalid"},
              {"aud", aud},
              {"uid", uid},
              {"iat", static_cast<int64_t>(t)},
              {"exp", static_cast<int64_t>(t + 3600)}};
  return s_->signer.sign(claims);
}

void IdentityService::setUserDisabled(const std::string& email, bool disabled) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // An unknown address is ignored silently.
  if (Account* account = s_->byEmail(email)) account->disabled = disabled;
}

void IdentityService::registerProviderToken(const std::string& providerID, const std::string& token,
                                            const std::string& federatedID,
                                            const std::string& email,
                                            const std::string& displayName) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // The newline keeps pairs apart that would join to the same text, such as "ab" with "c" and "a"
  // with "bc". Registering a pair again replaces its user.
  s_->providerTokens[providerID + "\n" + token] =
      ProviderToken{providerID, federatedID, email, displayName};
}

void IdentityService::registerGameCenterPlayer(const std::string& playerID,
                                               const std::string& signature,
                                               const std::string& salt) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // The raw bytes are kept as base64url text, and a second registration of the player replaces
  // both values.
  s_->gameCenterPlayers[playerID] = {IdentityTokenSigner::base64URL(signature),
                                     IdentityTokenSigner::base64URL(salt)};
}

std::string IdentityService::issueAuthorizationCode(const std::string& localID) {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::string code = IdentityTokenSigner::randomToken(24);
  // localID is stored without looking for its account.
  s_->authorizationCodes[code] = localID;
  return code;
}

std::string IdentityService::localIDForEmail(const std::string& email) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  Account* account = s_->byEmail(email);
  return account ? account->localId : std::string();
}

}  // namespace services
