// The identity service's web sign-in page ("/__/auth/handler") and what
// hangs on it: the one-time links of the redirect sign-in, the challenge
// tokens of app verification, and the pushes of client verification.
#include <openssl/sha.h>

#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

namespace {

// Percent-encodes all but the unreserved URL characters, so a value can't end its query parameter
// early: '&' becomes "%26". The loop reads unsigned char because isalnum() and the table index
// need values that aren't negative.
std::string encodeComponent(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The digits must stay lower-case: redeemWebLink() compares this text with a session hash that
// isLowerHex() let through.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool isLowerHex(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The app's callback scheme: the client ID's dot-separated pieces reversed.
std::string reversedClientID(const std::string& clientID) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = clientID.find('.', start);
    // For the last piece dot is npos, and substr() cuts the oversized count down to what is left.
    // "a.b.c" gives a, b, c, joined below as "c.b.a".
    pieces.push_back(clientID.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

// Puts both texts into the HTML as they are, so a caller must pass text that needs no escaping,
// such as fixed strings.
std::string page(const std::string& title, const std::string& text) {
  return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body><p>" + text +
         "</p></body></html>";
}

}  // namespace

// The non-empty code is what makes handleWebHandler() send this fault back to the app in the
// redirect, where a fault without a code is answered as a plain reply.
IdentityFault IdentityFault::handlerError(const std::string& code, const std::string& message) {
  IdentityFault f;
  f.kind = Kind::Reply;
  f.status = 302;
  f.errorCode = code;
  f.errorMessage = message;
  return f;
}

// Registering a provider ID again replaces its account. A redirect sign-in for an ID not
// registered here ends in auth/operation-not-allowed.
void IdentityService::registerWebProvider(const std::string& providerID,
                                          const std::string& federatedID, const std::string& email,
                                          const std::string& displayName) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->webProviders[providerID] = ProviderToken{providerID, federatedID, email, displayName};
}

// Adds to the same set as the verifyApp branch of the web page, so both kinds of token count
// alike. The 24 random bytes make 32 characters.
std::string IdentityService::issueChallengeToken() {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::string token = IdentityTokenSigner::randomToken(24);
  s_->challengeTokens.insert(token);
  return token;
}

std::vector<std::vector<std::pair<std::string, std::string>>> IdentityService::handlerQueries()
    const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->handlerQueries;
}

// Takes the whole queue under the lock and posts after releasing it, so a slow relay doesn't hold
// up other requests. The caller must not hold mu, which is locked here. A failed post is logged
// and not queued again.
void IdentityService::State::sendPendingPushes() {
  std::vector<std::pair<std::string, std::string>> pushes;
  std::string relay, caFile;
  {
    std::lock_guard<std::mutex> lock(mu);
    pushes.swap(pendingPushes);
    relay = options.pushRelayURL;
    caFile = options.pushRelayCAFile;
  }
  // The queue is already emptied here, so without a relay the waiting pushes are dropped.
  if (relay.empty()) return;
  for (const auto& [token, payload] : pushes) {
    httplib::Client client(relay);
    if (!caFile.empty()) client.set_ca_cert_path(caFile.c_str());
    // Patient as the stand-ins' servers are: on a loaded machine the relay's
    // handshake alone can take seconds.
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    client.set_write_timeout(30);
    auto result = client.Post("/v1/push/" + token, payload, "application/json");
    // Only the first 8 characters of the device token go into the log.
    log(std::string("  push to ") + token.substr(0, 8) + "... " +
        (result ? std::to_string(result->status) : std::string("failed")));
  }
}

// Records the request, takes a waiting fault, then checks host, API key and arguments in that
// order. Those checks fail with an HTML page, because there is no complete callback to return to
// yet. Later errors travel to the app inside the redirect's deep link.
void IdentityService::State::handleWebHandler(const httplib::Request& req, httplib::Response& res) {
  IdentityRecordedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  auto q = req.target.find('?');
  // The recorded query is the raw text after '?', while handlerQueries gets the parsed parameters.
  if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) entry.headers.emplace(k, v);
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& [k, v] : req.params) items.emplace_back(k, v);
  std::optional<IdentityFault> fault;
  std::string host = lower(req.get_header_value("Host"));
  // Drops the port, so "Example.test:8443" compares as "example.test". Without a colon, find()
  // gives npos and the whole name stays.
  host = host.substr(0, host.find(':'));
  {
    std::lock_guard<std::mutex> lock(mu);
    recorded.push_back(std::move(entry));
    handlerQueries.push_back(items);
    auto it = faults.find("handler");
    // A queued fault is used up by one request, even when that request is then refused for its
    // host.
    if (it != faults.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.pop_front();
    }
  }
  log("GET /__/auth/handler authType=" + req.get_param_value("authType") +
      (fault ? " [fault]" : ""));
  auto answerPage = [&](int status, const std::string& title, const std::string& text) {
    res.status = status;
    res.set_content(page(title, text), "text/html; charset=UTF-8");
  };
  if (options.webDomain.empty() || host != lower(options.webDomain)) {
    answerPage(404, "Not found", "This site serves no sign-in page.");
    return;
  }
  // A fault without an error code is answered as it stands, before the API key check. One with a
  // code waits until the callback address is built.
  if (fault && fault->errorCode.empty()) {
    res.status = fault->status;
    res.set_content(fault->body, fault->contentType);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!apiKeys.count(req.get_param_value("apiKey"))) {
      answerPage(400, "Error", "The API key is not valid.");
      return;
    }
  }
  std::string authType = req.get_param_value("authType");
  std::string eventId = req.get_param_value("eventId");
  std::string clientId = req.get_param_value("clientId");
  // Only the arguments both flows need are checked here; providerId and sessionId matter to the
  // redirect sign-in alone and are checked in its branch.
  if (clientId.empty() || eventId.empty() ||
      (authType != "verifyApp" && authType != "signInWithRedirect")) {
    answerPage(400, "Error", "The request is missing arguments.");
    return;
  }
  std::string callbackBase = "https://" + options.webDomain +
                             "/__/auth/callback?authType=" + encodeComponent(authType) +
                             "&eventId=" + encodeComponent(eventId);
  std::string deepLink;
  auto withError = [&](const std::string& code, const std::string& message) {
    json error{{"code", code}};
    if (!message.empty()) error["message"] = message;
    deepLink = callbackBase + "&rudivozeError=" + encodeComponent(error.dump());
  };
  // A fault replaces the outcome of either flow, so no challenge token or link is made for it.
  if (fault) {
    withError(fault->errorCode, fault->errorMessage);
  } else if (authType == "verifyApp") {
    std::string token = IdentityTokenSigner::randomToken(24);
    {
      std::lock_guard<std::mutex> lock(mu);
      challengeTokens.insert(token);
    }
    deepLink = callbackBase + "&challengeToken=" + encodeComponent(token);
  } else {
    std::string providerId = req.get_param_value("providerId");
    std::string sessionId = req.get_param_value("sessionId");
    // Held to the end of the branch, so the provider lookup and the new link are one step.
    // withError() must therefore never lock mu itself.
    std::lock_guard<std::mutex> lock(mu);
    if (!webProviders.count(providerId)) {
      withError("auth/operation-not-allowed", "The identity provider configuration is not found.");
    } else if (!isLowerHex(sessionId, 64)) {
      // The page is given the SHA-256 of the session ID, 64 hex digits. The ID itself first
      // appears in redeemWebLink(), which hashes it and compares.
      withError("auth/missing-or-invalid-nonce", "The session ID is not a SHA-256 digest.");
    } else {
      std::string code = IdentityTokenSigner::randomToken(24);
      // Keeps the code with its provider and session hash until redeemWebLink() uses it up.
      webLinks[code] = WebLink{providerId, sessionId};
      std::string link = "https://" + options.webDomain +
                         "/__/auth/callback?providerId=" + encodeComponent(providerId) +
                         "&code=" + encodeComponent(code);
      // Each level of nesting is encoded once more: an '&' inside link is "%26" in deepLink and
      // "%2526" in the Location header, so each reader decodes just its own layer.
      deepLink = callbackBase + "&link=" + encodeComponent(link);
    }
  }
  res.status = 302;
  res.set_header("Location", reversedClientID(clientId) + "://" + kAppCallbackHost +
                                 kAppCallbackPath + "?deep_link_id=" + encodeComponent(deepLink));
  res.set_content(page("Redirecting", "Returning to the app."), "text/html; charset=UTF-8");
}

// Turns a one-time link into a provider access token in params, as if the client had sent one. It
// changes webLinks and providerTokens without locking, so the caller must hold mu.
void IdentityService::State::redeemWebLink(const json& body,
                                           std::map<std::string, std::string>& params) {
  std::string uri = text(body, "requestUri");
  std::string prefix = "https://" + options.webDomain + "/__/auth/callback?";
  // rfind() from position 0 is a starts-with test. Any other requestUri isn't one of this page's
  // links, and params stays untouched.
  if (options.webDomain.empty() || uri.rfind(prefix, 0) != 0) return;
  std::string code;
  std::string query = uri.substr(prefix.size());
  size_t start = 0;
  // The last part ends at query.size(), which moves start one past it and ends the loop. If code=
  // is repeated, the last one counts. Codes are base64url, so they need no percent-decoding.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(start, end - start);
    if (part.rfind("code=", 0) == 0) code = part.substr(5);
    start = end + 1;
  }
  auto it = webLinks.find(code);
  if (code.empty() || it == webLinks.end()) {
    refuse("INVALID_IDP_RESPONSE : The sign-in link is not valid or was used already.");
  }
  // This check comes before the erase, so a wrong session ID doesn't use up the link.
  if (sha256Hex(text(body, "sessionId")) != it->second.sessionHash) {
    refuse("INVALID_IDP_RESPONSE : The session ID does not match the sign-in link.");
  }
  // Copied first, because erase() destroys the entry that it points to.
  std::string providerId = it->second.providerId;
  webLinks.erase(it);
  const ProviderToken& idp = webProviders[providerId];
  // The provider's access token for this sign-in, good for later
  // assertions too.
  std::string accessToken = IdentityTokenSigner::randomToken(24);
  // The newline keeps provider ID and token apart in the joined key.
  providerTokens[providerId + "\n" + accessToken] = idp;
  params["providerId"] = providerId;
  params["access_token"] = accessToken;
  // Drops any ID token the client sent, so that the new access token is the credential left in
  // params.
  params.erase("id_token");
}

}  // namespace services
