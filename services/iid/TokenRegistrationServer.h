// services::TokenRegistrationServer: the local stand-in of the token
// registration endpoint. Clients POST a form body to "<baseURL>/register" with
// the header "Authorization: AidLogin <device>:<secret>"; the stand-in records
// each request and answers plain text:
//  - a fetch ("sender", "appid", ...) gets "token=<new token>" (a token per
//    (appid, sender, scope), made anew on every fetch);
//  - a deletion ("delete=true") gets "deleted=<appid or sender>" and forgets
//    the tokens it covers ("iid-operation=delete": every token of the appid);
//  - a request without a well-formed Authorization, or one whose device the
//    check given to setDeviceCheck() refuses, gets "Error=AUTHENTICATION_FAILED";
//    a body that is not a valid form gets "Error=INVALID_PARAMETERS".
// Scripted replies ("Error=PHONE_REGISTRATION_ERROR", "Error=SOME:RST", server
// errors, delays, dropped connections) queued with enqueueRegisterReply() come
// first (see HttpStandIn).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/http/HttpStandIn.h"

namespace services {

class TokenRegistrationServer : public HttpStandIn {
 public:
  static constexpr const char* kRegisterPath = "/register";

  TokenRegistrationServer() : TokenRegistrationServer(Options{}) {}
  explicit TokenRegistrationServer(Options options);

  std::string registerURL() const { return baseURL() + kRegisterPath; }
  void enqueueRegisterReply(ScriptedReply reply) { enqueueReply(kRegisterPath, std::move(reply)); }
  static ScriptedReply textReply(std::string body) {
    return ScriptedReply::withStatus(200, std::move(body)).header("Content-Type", "text/plain");
  }
  void setDeviceCheck(
      std::function<bool(const std::string& device, const std::string& secret)> check);

  // The form fields of a recorded request, decoded; nullopt when malformed.
  static std::optional<std::vector<std::pair<std::string, std::string>>> formFields(
      const std::string& body);
  // Tokens currently registered, and every token ever issued.
  std::vector<std::string> liveTokens() const;
  std::vector<std::string> issuedTokens() const;

 private:
  ScriptedReply answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  std::function<bool(const std::string&, const std::string&)> deviceCheck_;
  std::map<std::string, std::string> live_;  // "appid|sender|scope" -> token
  std::vector<std::string> issued_;
  uint64_t counter_ = 0;
};

}  // namespace services
