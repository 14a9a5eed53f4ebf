// "auth" and "unauth": a connection signs in with a token the server was
// told to accept, or with an ID token of the identity service the server was
// told about, or signs out.
#include "services/database/DatabaseMessages.h"
#include "services/database/DatabaseSession.h"

namespace services::dbserver {

namespace {
// Shared by the reply to a late "auth" and the notice sent when a token runs out on an open
// connection, so both read the same to a client.
constexpr const char* kExpiredStatus = "expired_token";
constexpr const char* kExpiredReason = "Auth token is expired.";
}  // namespace

// Runs with the state lock already held by read(). A failed "auth" returns without touching the
// token the connection had before.
void Session::handleAuth(int64_t r, const std::string& action, const os::Value& body,
                         DropAt dropPoint) {
  if (action == "auth") {
    std::string cred = body["cred"].asString();
    auto it = st->tokens.find(cred);
    if (it != st->tokens.end()) {
      token = cred;
      // Zero means no expiry here: the hour named in the reply is only told to the client, and
      // expireIDTokenIfDue() passes over such a token.
      tokenExpires = 0;
      return reply(r, "ok",
                   os::Dictionary{{"auth", os::Dictionary{{"uid", it->second}}},
                                  {"expires", nowMillis() / 1000 + 3600}},
                   dropPoint);
    }
    const auto& options = st->options;
    // The verifier is built on first use, only when both key and project are set, and is then
    // shared by all connections through the state.
    if (!st->idTokens && !options.identityPublicKeyPEM.empty() &&
        !options.identityProjectID.empty()) {
      st->idTokens = std::make_unique<IDTokenVerifier>(options.identityPublicKeyPEM,
                                                       options.identityProjectID);
    }
    if (st->idTokens) {
      auto checked = st->idTokens->verify(cred, double(nowMillis()) / 1000.0);
      if (checked.outcome == IDTokenVerifier::Outcome::Valid) {
        token = cred;
        tokenExpires = checked.expires;
        return reply(
            r, "ok",
            os::Dictionary{{"auth", os::Dictionary{{"uid", checked.uid}, {"provider", "password"}}},
                           {"expires", static_cast<int64_t>(checked.expires)}},
            dropPoint);
      }
      if (checked.outcome == IDTokenVerifier::Outcome::Expired) {
        return reply(r, kExpiredStatus, kExpiredReason, dropPoint);
      }
    }
    return reply(r, "invalid_token", "Could not parse auth token.", dropPoint);
  }
  token.reset();
  tokenExpires = 0;
  reply(r, "ok", {}, dropPoint);
}

void Session::expireIDTokenIfDue() {
  // Times are in seconds: with tokenExpires 1000 the token still holds at 999.9 and goes at
  // 1000.0.
  if (!token || tokenExpires <= 0 || double(nowMillis()) / 1000.0 < tokenExpires) return;
  token.reset();
  tokenExpires = 0;
  sendText(dataMessage(os::Dictionary{
      {"a", "ac"}, {"b", os::Dictionary{{"s", kExpiredStatus}, {"d", kExpiredReason}}}}));
}

}  // namespace services::dbserver
