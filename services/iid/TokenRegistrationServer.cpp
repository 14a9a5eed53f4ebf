/*
 * Issues and revokes registration tokens in reply to form posts. answer() checks the Authorization
 * header, decodes the form, asks the device check, and then either deletes matching tokens or
 * makes a new one. Deletions touch only the live map, while the issued list keeps its history.
 * Refusals also go out with status 200, so a client must read the body to tell them from success.
 */
#include "services/iid/TokenRegistrationServer.h"

#include <openssl/rand.h>

#include "os/foundation/Strings.h"

namespace services {
namespace {

std::string randomText(size_t bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), int(raw.size()));
  std::string out;
  // The alphabet has 64 characters, so the low six bits of a byte pick one, and 24 bytes give 24
  // characters.
  for (unsigned char c : raw) out.push_back(alphabet[c & 63]);
  return out;
}

}  // namespace

TokenRegistrationServer::TokenRegistrationServer(Options options)
    : HttpStandIn(std::move(options)) {
  setResponder(kRegisterPath, [this](const RecordedRequest& r) { return answer(r); });
}

void TokenRegistrationServer::setDeviceCheck(
    std::function<bool(const std::string&, const std::string&)> check) {
  // answer() runs the check while holding mu_, so the check must not call methods of this object
  // that lock it. An empty function turns the check off.
  std::lock_guard lock(mu_);
  deviceCheck_ = std::move(check);
}

std::optional<std::vector<std::pair<std::string, std::string>>> TokenRegistrationServer::formFields(
    const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (body.empty()) return fields;
  size_t start = 0;
  // The <= lets a trailing '&' yield one last empty piece: "a=1&" has no '=' after the '&' and is
  // malformed. An empty body returned earlier as a valid form without fields.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string piece = body.substr(start, end - start);
    size_t eq = piece.find('=');
    if (eq == std::string::npos) return std::nullopt;
    auto name = os::Strings::formDecode(piece.substr(0, eq));
    auto value = os::Strings::formDecode(piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(*name, *value);
    start = end + 1;
  }
  return fields;
}

std::vector<std::string> TokenRegistrationServer::liveTokens() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : live_) out.push_back(v);
  return out;
}

std::vector<std::string> TokenRegistrationServer::issuedTokens() const {
  std::lock_guard lock(mu_);
  return issued_;
}

ScriptedReply TokenRegistrationServer::answer(const RecordedRequest& request) {
  std::string auth = request.header("Authorization");
  const std::string prefix = "AidLogin ";
  size_t colon = auth.find(':');
  // "AidLogin 12:34" gives device "12" and secret "34"; an empty half is refused. The first colon
  // splits them, so a secret may contain more.
  if (auth.rfind(prefix, 0) != 0 || colon == std::string::npos || colon <= prefix.size() ||
      colon + 1 >= auth.size()) {
    return textReply("Error=AUTHENTICATION_FAILED");
  }
  std::string device = auth.substr(prefix.size(), colon - prefix.size());
  std::string secret = auth.substr(colon + 1);
  auto fields = formFields(request.body);
  if (!fields || request.method != "POST") return textReply("Error=INVALID_PARAMETERS");
  std::map<std::string, std::string> form(fields->begin(), fields->end());
  std::lock_guard lock(mu_);
  if (deviceCheck_ && !deviceCheck_(device, secret))
    return textReply("Error=AUTHENTICATION_FAILED");
  if (form.count("device") && form["device"] != device) {
    return textReply("Error=AUTHENTICATION_FAILED");
  }
  std::string appid = form["appid"], sender = form["sender"], scope = form["X-scope"];
  if (form["delete"] == "true") {
    bool everything = form["iid-operation"] == "delete";
    for (auto it = live_.begin(); it != live_.end();) {
      bool sameApp = it->first.rfind(appid + "|", 0) == 0;
      // Without "iid-operation=delete" the whole key must match, except that an empty appid with
      // sender "123" removes every key containing "|123|", whatever its app or scope.
      bool match = everything ? sameApp
                              : it->first == appid + "|" + sender + "|" + scope ||
                                    (appid.empty() &&
                                     it->first.find("|" + sender + "|") != std::string::npos);
      it = match ? live_.erase(it) : std::next(it);
    }
    return textReply("deleted=" + (appid.empty() ? sender : appid));
  }
  if (sender.empty() || appid.empty()) return textReply("Error=INVALID_PARAMETERS");
  // The counter makes two tokens of one appid differ even if their random parts were equal.
  std::string token = appid + ":" + randomText(24) + std::to_string(++counter_);
  // A repeated fetch overwrites the entry, so the former token leaves liveTokens() but stays in
  // issuedTokens().
  live_[appid + "|" + sender + "|" + scope] = token;
  issued_.push_back(token);
  return textReply("token=" + token);
}

}  // namespace services
