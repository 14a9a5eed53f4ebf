// The state of services::IdentityService shared by the files of its
// endpoints: the account store, the records of issued tokens and codes, and
// the helpers the endpoints use. Private to the identity service.
#pragma once

#include <strings.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "services/http/LoopbackHttpServer.h"
#include "services/identity/IdentityPasswordHash.h"
#include "services/identity/IdentityService.h"
#include "services/identity/IdentityTokenSigner.h"

namespace services {

using json = nlohmann::json;

namespace identity {

inline constexpr const char* kToolkitPrefix = "/identitytoolkit/v3/relyingparty/";
inline constexpr const char* kTokenPath = "/v1/token";
inline constexpr const char* kRedactedHash =
    "UkVEQUNURUQ=";  // what the account answer shows for a hash
inline constexpr double kOOBCodeLifetime = 3600;
inline constexpr double kSMSCodeLifetime = 300;
// Where the web sign-in handler sends the browser back to the app:
// <reversed client ID>://<kAppCallbackHost><kAppCallbackPath>?deep_link_id=...
inline constexpr const char* kAppCallbackHost = "rudivozeauth";
inline constexpr const char* kAppCallbackPath = "/link";
// The user-info key under which a verification push carries its
// {"receipt": ..., "secret": ...}.
inline constexpr const char* kPushPayloadKey = "com.rudivoze.auth.notification";

inline std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool has(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_null();
}

inline bool truth(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

inline bool validEmail(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  std::string domain = email.substr(at + 1);
  size_t dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= domain.size()) return false;
  return email.find_first_of(" \t\r\n") == std::string::npos;
}

inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host of an http(s) URL, or "" when it is not one.
inline std::string urlHost(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  std::string s = lower(url.substr(0, scheme));
  if (s != "http" && s != "https") return {};
  std::string rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
  }
  size_t colon = authority.find(':');
  return lower(authority.substr(0, colon));
}

struct Refusal {
  std::string message;
  int status = 400;
  std::string reason = "invalid";
};

[[noreturn]] inline void refuse(std::string message, int status = 400) {
  throw Refusal{std::move(message), status};
}

inline std::string digits(size_t n) {
  std::string raw = IdentityTokenSigner::randomToken(n * 2);
  std::string out;
  for (char c : raw) {
    out += static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
    if (out.size() == n) break;
  }
  while (out.size() < n) out += '0';
  return out;
}

struct ProviderInfo {
  std::string providerId, federatedId, email, displayName, photoUrl, phoneNumber;
};

struct Account {
  std::string localId, email, displayName, photoUrl, phoneNumber;
  bool emailVerified = false;
  bool disabled = false;
  bool emailLinkSignIn = false;
  std::optional<IdentityPasswordHash> password;
  double createdAt = 0, lastLoginAt = 0, passwordUpdatedAt = 0;
  double validSince = 0;  // tokens issued before this are revoked
  int failedSignIns = 0;
  std::vector<ProviderInfo> providers;
};

struct RefreshRecord {
  std::string localId, provider;
  double issuedAt = 0, authTime = 0;
};

struct CodeRecord {
  IdentitySentCode sent;
  std::string localId;
  double expiresAt = 0;
};

struct ProviderToken {
  std::string providerId, federatedId, email, displayName;
};

}  // namespace identity

struct IdentityService::State {
  using Account = identity::Account;
  using RefreshRecord = identity::RefreshRecord;
  using CodeRecord = identity::CodeRecord;
  using ProviderToken = identity::ProviderToken;
  using Refusal = identity::Refusal;

  Options options;
  IdentityTokenSigner signer;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  double clockOffset = 0;
  std::set<std::string> apiKeys;
  std::vector<IdentityRecordedRequest> recorded;
  std::map<std::string, std::deque<IdentityFault>> faults;
  std::map<std::string, Account> accounts;  // by local ID
  std::map<std::string, RefreshRecord> refreshTokens;
  std::map<std::string, CodeRecord> oobCodes;             // by code
  std::map<std::string, CodeRecord> smsSessions;          // by session info
  std::map<std::string, CodeRecord> receipts;             // client verification, by receipt
  std::map<std::string, std::string> temporaryProofs;     // proof -> phone number
  std::map<std::string, std::string> authorizationCodes;  // code -> local ID
  std::map<std::string, ProviderToken> providerTokens;    // "<provider>\n<token>"
  std::map<std::string, std::pair<std::string, std::string>> gameCenterPlayers;
  std::vector<IdentitySentCode> sentCodes;
  // Web sign-in: providers the handler stands in for, the one-time links it
  // handed out (code -> provider and session hash), the challenge tokens.
  std::map<std::string, ProviderToken> webProviders;
  struct WebLink {
    std::string providerId, sessionHash;
  };
  std::map<std::string, WebLink> webLinks;
  std::set<std::string> challengeTokens;
  std::vector<std::vector<std::pair<std::string, std::string>>> handlerQueries;
  // The state file (useStateFile()): its path ("" keeps nothing) and the
  // text last written to it.
  std::string stateFile;
  std::string savedState;
  json stateJSON() const;
  // Puts back accounts, refresh tokens and the signing key; false (and
  // nothing changed) with the reason when `state` is not such a document.
  bool applyStateJSON(const json& state, std::string* error);
  // Writes the state when it changed since the last write: a new file
  // beside it, flushed to the disk, then renamed over it.
  void saveState();
  // Pushes to send once the lock is released: (device token, payload JSON).
  std::vector<std::pair<std::string, std::string>> pendingPushes;
  void sendPendingPushes();
  void handleWebHandler(const httplib::Request& req, httplib::Response& res);
  // Fills "providerId" and "access_token" when the request's URI is a link
  // of the web handler that this session may redeem; refuses a bad one.
  void redeemWebLink(const json& body, std::map<std::string, std::string>& params);

  double now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count() + clockOffset;
  }
  static std::string ms(double seconds) {
    return std::to_string(static_cast<int64_t>(seconds * 1000));
  }

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  Account* byEmail(const std::string& email);

  Account* byPhone(const std::string& phone);

  Account& create();

  std::string issueIDToken(const Account& account, const std::string& provider, double authTime);

  std::string lifetimeText() const;

  // A new refresh token for the account, kept. It ends in ".<localId>", so
  // a token of an account the service no longer has (its state started
  // afresh) is answered USER_NOT_FOUND, as the vendor's service answers a
  // deleted account's token, rather than taken for a malformed one.
  std::string newRefreshToken(const std::string& localId, const std::string& provider,
                              double authTime);

  // idToken, refreshToken and expiresIn for the account, in camel case.
  void issueTokens(json& answer, Account& account, const std::string& provider, bool refresh,
                   double authTime = -1);

  struct Verified {
    Account* account;
    std::string provider;
    double authTime;
  };

  Verified verifyIDToken(const std::string& token);

  void checkNewEmail(const std::string& email, const Account* self);

  void checkPassword(const std::string& password);

  void setPassword(Account& account, const std::string& password);

  void revoke(Account& account);

  static bool hasProvider(const Account& account, const std::string& provider);

  json providerUserInfo(const Account& account);

  void checkContinueUrl(const json& body, const char* key, bool required);

  std::string recordCode(const std::string& kind, const std::string& email,
                         const std::string& newEmail, const std::string& localId,
                         const std::string& continueUrl);

  CodeRecord& liveCode(const std::string& code);

  json signupNewUser(const json& body);

  json verifyPassword(const json& body);

  json verifyCustomToken(const json& body);

  std::string customTokenAudience() const;

  json userJSON(const Account& account);

  json getAccountInfo(const json& body);

  json setAccountInfo(const json& body);

  json deleteAccount(const json& body);

  json getOobConfirmationCode(const json& body);

  json resetPassword(const json& body);

  json emailLinkSignin(const json& body);

  json createAuthUri(const json& body);

  json getProjectConfig();

  json verifyAssertion(const json& body);

  json verifyClient(const json& body);

  json sendVerificationCode(const json& body);

  json verifyPhoneNumber(const json& body);

  json signInWithGameCenter(const json& body);

  json token(const json& body);

  json dispatch(const std::string& endpoint, const std::string& method, const json& body);

  static json errorBody(const Refusal& r);

  void handle(const httplib::Request& req, httplib::Response& res);

  bool checkKey(const httplib::Request& req);
};

}  // namespace services
