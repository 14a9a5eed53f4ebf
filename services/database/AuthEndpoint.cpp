// "auth" and "unauth": a connection signs in with a token the server was
// told to accept, or signs out.
#include "services/database/DatabaseSession.h"

namespace services::dbserver {

void Session::handleAuth(int64_t r, const std::string& action, const os::Value& body,
                         DropAt dropPoint) {
  if (action == "auth") {
    std::string cred = body["cred"].asString();
    auto it = st->tokens.find(cred);
    if (it == st->tokens.end())
      return reply(r, "invalid_token", "Could not parse auth token.", dropPoint);
    token = cred;
    return reply(r, "ok",
                 os::Dictionary{{"auth", os::Dictionary{{"uid", it->second}}},
                                {"expires", nowMillis() / 1000 + 3600}},
                 dropPoint);
  }
  token.reset();
  reply(r, "ok", {}, dropPoint);
}

}  // namespace services::dbserver
