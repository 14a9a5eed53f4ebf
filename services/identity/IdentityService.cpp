#include "services/identity/IdentityService.h"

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
#include "services/identity/IdentityTokenSigner.h"

namespace services {

using json = nlohmann::json;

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
  return reply(status, "{\"kind\": \"identitytoolkit#broken\", \"idToken\": ");
}

IdentityFault IdentityFault::unknownErrorMessage(const std::string& message) {
  json body{
      {"error",
       {{"code", 400},
        {"message", message},
        {"errors",
         json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
  return reply(400, body.dump());
}

std::string IdentityRecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

namespace {

constexpr const char* kToolkitPrefix = "/identitytoolkit/v3/relyingparty/";
constexpr const char* kTokenPath = "/v1/token";
constexpr const char* kRedactedHash = "UkVEQUNURUQ=";  // what the account answer shows for a hash
constexpr double kOOBCodeLifetime = 3600;
constexpr double kSMSCodeLifetime = 300;

// Body keys whose values are secrets: never logged.
const std::set<std::string>& secretKeys() {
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

void maskSecrets(json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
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
  if (parsed.is_discarded()) return "(" + std::to_string(body.size()) + " bytes, not JSON)";
  maskSecrets(parsed);
  return parsed.dump();
}

std::string maskedQuery(const std::string& query) {
  // Every value of "key" (the API key) is masked; other parameters stay.
  std::string out;
  size_t start = 0;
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

std::string text(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool has(const json& body, const char* key) {
  return body.contains(key) && !body[key].is_null();
}

bool truth(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool validEmail(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) {
    return false;
  }
  std::string domain = email.substr(at + 1);
  size_t dot = domain.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 >= domain.size()) return false;
  return email.find_first_of(" \t\r\n") == std::string::npos;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host of an http(s) URL, or "" when it is not one.
std::string urlHost(const std::string& url) {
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

[[noreturn]] void refuse(std::string message, int status = 400) {
  throw Refusal{std::move(message), status};
}

std::string digits(size_t n) {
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

}  // namespace

struct IdentityService::State {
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

  // ---- accounts and tokens (mu held) ----

  Account* byEmail(const std::string& email) {
    std::string wanted = lower(email);
    for (auto& [id, account] : accounts) {
      if (!account.email.empty() && lower(account.email) == wanted) return &account;
    }
    return nullptr;
  }

  Account* byPhone(const std::string& phone) {
    for (auto& [id, account] : accounts) {
      if (!account.phoneNumber.empty() && account.phoneNumber == phone) return &account;
    }
    return nullptr;
  }

  Account& create() {
    std::string id = IdentityTokenSigner::randomToken(21).substr(0, 28);
    Account& account = accounts[id];
    account.localId = id;
    account.createdAt = account.lastLoginAt = now();
    return account;
  }

  std::string issueIDToken(const Account& account, const std::string& provider, double authTime) {
    double t = now();
    json claims{{"iss", "https://securetoken.rudivoze.invalid/" + options.projectID},
                {"aud", options.projectID},
                {"auth_time", static_cast<int64_t>(authTime)},
                {"user_id", account.localId},
                {"sub", account.localId},
                {"iat", static_cast<int64_t>(t)},
                {"exp", static_cast<int64_t>(t + options.idTokenLifetime)},
                {"sign_in_provider", provider}};
    if (!account.email.empty()) {
      claims["email"] = account.email;
      claims["email_verified"] = account.emailVerified;
    }
    if (!account.phoneNumber.empty()) claims["phone_number"] = account.phoneNumber;
    return signer.sign(claims);
  }

  std::string lifetimeText() const {
    return std::to_string(static_cast<int64_t>(options.idTokenLifetime));
  }

  // idToken, refreshToken and expiresIn for the account, in camel case.
  void issueTokens(json& answer, Account& account, const std::string& provider, bool refresh,
                   double authTime = -1) {
    if (authTime < 0) authTime = now();
    account.lastLoginAt = now();
    answer["idToken"] = issueIDToken(account, provider, authTime);
    answer["expiresIn"] = lifetimeText();
    if (refresh) {
      std::string token = IdentityTokenSigner::randomToken(48);
      refreshTokens[token] = RefreshRecord{account.localId, provider, now(), authTime};
      answer["refreshToken"] = token;
    }
  }

  struct Verified {
    Account* account;
    std::string provider;
    double authTime;
  };

  Verified verifyIDToken(const std::string& token) {
    if (token.empty()) refuse("INVALID_ID_TOKEN");
    auto claims = signer.verify(token);
    if (!claims || claims->value("aud", "") != options.projectID) refuse("INVALID_ID_TOKEN");
    double exp = (*claims).value("exp", 0.0);
    if (exp <= now()) refuse("TOKEN_EXPIRED");
    auto it = accounts.find(claims->value("user_id", ""));
    if (it == accounts.end()) refuse("USER_NOT_FOUND");
    if (it->second.disabled) refuse("USER_DISABLED");
    if ((*claims).value("iat", 0.0) < std::floor(it->second.validSince)) refuse("TOKEN_EXPIRED");
    return {&it->second, claims->value("sign_in_provider", ""), (*claims).value("auth_time", 0.0)};
  }

  void checkNewEmail(const std::string& email, const Account* self) {
    if (!validEmail(email)) refuse("INVALID_EMAIL");
    Account* other = byEmail(email);
    if (other && other != self) refuse("EMAIL_EXISTS");
  }

  void checkPassword(const std::string& password) {
    if (password.size() < 6) refuse("WEAK_PASSWORD : Password should be at least 6 characters");
  }

  void setPassword(Account& account, const std::string& password) {
    account.password = IdentityPasswordHash::make(password, options.scryptN);
    account.passwordUpdatedAt = now();
    revoke(account);
    if (!hasProvider(account, "password")) {
      account.providers.push_back({"password", account.email, account.email, "", "", ""});
    }
  }

  void revoke(Account& account) {
    // Earlier ID and refresh tokens stop working; their refreshes answer
    // "TOKEN_EXPIRED".
    account.validSince = now();
  }

  static bool hasProvider(const Account& account, const std::string& provider) {
    for (const auto& p : account.providers) {
      if (p.providerId == provider) return true;
    }
    return false;
  }

  json providerUserInfo(const Account& account) {
    json list = json::array();
    for (const auto& p : account.providers) {
      json info{{"providerId", p.providerId}, {"federatedId", p.federatedId}};
      if (!p.email.empty()) info["email"] = p.email;
      if (!p.displayName.empty()) info["displayName"] = p.displayName;
      if (!p.photoUrl.empty()) info["photoUrl"] = p.photoUrl;
      if (!p.phoneNumber.empty()) info["phoneNumber"] = p.phoneNumber;
      if (p.providerId != "password" && p.providerId != "phone") info["rawId"] = p.federatedId;
      list.push_back(info);
    }
    return list;
  }

  void checkContinueUrl(const json& body, const char* key, bool required) {
    if (!has(body, key)) {
      if (required) refuse("MISSING_CONTINUE_URI");
      return;
    }
    std::string host = urlHost(text(body, key));
    if (host.empty()) refuse("INVALID_CONTINUE_URI");
    for (const auto& domain : options.authorizedDomains) {
      if (lower(domain) == host) return;
    }
    refuse("UNAUTHORIZED_DOMAIN : Domain not allowlisted by project");
  }

  std::string recordCode(const std::string& kind, const std::string& email,
                         const std::string& newEmail, const std::string& localId,
                         const std::string& continueUrl) {
    CodeRecord record;
    record.sent.kind = kind;
    record.sent.code = IdentityTokenSigner::randomToken(36);
    record.sent.email = email;
    record.sent.newEmail = newEmail;
    record.sent.continueUrl = continueUrl;
    record.localId = localId;
    record.expiresAt = now() + kOOBCodeLifetime;
    sentCodes.push_back(record.sent);
    oobCodes[record.sent.code] = record;
    return record.sent.code;
  }

  CodeRecord& liveCode(const std::string& code) {
    if (code.empty()) refuse("MISSING_OOB_CODE");
    auto it = oobCodes.find(code);
    if (it == oobCodes.end()) refuse("INVALID_OOB_CODE");
    if (it->second.expiresAt <= now()) refuse("EXPIRED_OOB_CODE");
    return it->second;
  }

  // ---- endpoints (mu held) ----

  json signupNewUser(const json& body) {
    bool returnSecureToken = truth(body, "returnSecureToken");
    Account* created = nullptr;
    if (has(body, "email")) {
      std::string email = text(body, "email");
      checkNewEmail(email, nullptr);
      if (!has(body, "password")) refuse("MISSING_PASSWORD");
      std::string password = text(body, "password");
      checkPassword(password);
      created = &create();
      created->email = email;
      setPassword(*created, password);
      created->validSince = 0;
    } else {
      if (has(body, "password")) refuse("MISSING_EMAIL");
      created = &create();
    }
    if (has(body, "displayName")) created->displayName = text(body, "displayName");
    json answer{{"kind", "identitytoolkit#SignupNewUserResponse"}, {"localId", created->localId}};
    if (!created->email.empty()) answer["email"] = created->email;
    issueTokens(answer, *created, created->email.empty() ? "anonymous" : "password",
                returnSecureToken);
    return answer;
  }

  json verifyPassword(const json& body) {
    std::string email = text(body, "email");
    if (email.empty()) refuse("INVALID_EMAIL");
    Account* account = byEmail(email);
    if (!account) refuse("EMAIL_NOT_FOUND");
    if (account->disabled)
      refuse("USER_DISABLED : The user account has been disabled by an administrator.");
    if (account->failedSignIns >= options.maxFailedSignIns) {
      refuse(
          "TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts. Please try again "
          "later.");
    }
    if (!has(body, "password")) refuse("MISSING_PASSWORD");
    if (!account->password || !account->password->check(text(body, "password"))) {
      ++account->failedSignIns;
      refuse("INVALID_PASSWORD");
    }
    account->failedSignIns = 0;
    json answer{{"kind", "identitytoolkit#VerifyPasswordResponse"},
                {"localId", account->localId},
                {"email", account->email},
                {"displayName", account->displayName},
                {"registered", true}};
    if (!account->photoUrl.empty()) answer["photoUrl"] = account->photoUrl;
    issueTokens(answer, *account, "password", truth(body, "returnSecureToken"));
    return answer;
  }

  json verifyCustomToken(const json& body) {
    auto claims = signer.verify(text(body, "token"));
    if (!claims || !claims->contains("uid") || !(*claims)["uid"].is_string()) {
      refuse("INVALID_CUSTOM_TOKEN");
    }
    if (claims->value("aud", "") != customTokenAudience()) refuse("CREDENTIAL_MISMATCH");
    if (claims->value("exp", 0.0) <= now()) refuse("INVALID_CUSTOM_TOKEN : Token expired");
    std::string uid = (*claims)["uid"].get<std::string>();
    bool isNew = !accounts.count(uid);
    Account& account = accounts[uid];
    if (isNew) {
      account.localId = uid;
      account.createdAt = now();
    }
    if (account.disabled) refuse("USER_DISABLED");
    json answer{{"kind", "identitytoolkit#VerifyCustomTokenResponse"}, {"isNewUser", isNew}};
    issueTokens(answer, account, "custom", truth(body, "returnSecureToken"));
    return answer;
  }

  std::string customTokenAudience() const {
    return "https://identitytoolkit.rudivoze.invalid/" + options.projectID;
  }

  json userJSON(const Account& account) {
    json user{{"localId", account.localId},
              {"emailVerified", account.emailVerified},
              {"disabled", account.disabled},
              {"createdAt", ms(account.createdAt)},
              {"lastLoginAt", ms(account.lastLoginAt)},
              {"validSince", std::to_string(static_cast<int64_t>(account.validSince))},
              {"providerUserInfo", providerUserInfo(account)}};
    if (!account.email.empty()) user["email"] = account.email;
    if (!account.displayName.empty()) user["displayName"] = account.displayName;
    if (!account.photoUrl.empty()) user["photoUrl"] = account.photoUrl;
    if (!account.phoneNumber.empty()) user["phoneNumber"] = account.phoneNumber;
    if (account.password) {
      user["passwordHash"] = kRedactedHash;
      user["passwordUpdatedAt"] = static_cast<int64_t>(account.passwordUpdatedAt * 1000);
    }
    return user;
  }

  json getAccountInfo(const json& body) {
    Verified v = verifyIDToken(text(body, "idToken"));
    return json{{"kind", "identitytoolkit#GetAccountInfoResponse"},
                {"users", json::array({userJSON(*v.account)})}};
  }

  json setAccountInfo(const json& body) {
    Account* account = nullptr;
    std::string provider = "password";
    double authTime = -1;
    if (has(body, "oobCode")) {
      CodeRecord& code = liveCode(text(body, "oobCode"));
      auto it = accounts.find(code.localId);
      if (it == accounts.end()) refuse("USER_NOT_FOUND");
      account = &it->second;
      if (code.sent.kind == "VERIFY_EMAIL") {
        if (lower(account->email) != lower(code.sent.email)) refuse("INVALID_OOB_CODE");
        account->emailVerified = true;
      } else if (code.sent.kind == "VERIFY_AND_CHANGE_EMAIL") {
        checkNewEmail(code.sent.newEmail, account);
        account->email = code.sent.newEmail;
        account->emailVerified = true;
      } else {
        refuse("INVALID_OOB_CODE");
      }
      oobCodes.erase(code.sent.code);
      json answer{{"kind", "identitytoolkit#SetAccountInfoResponse"},
                  {"localId", account->localId},
                  {"email", account->email},
                  {"emailVerified", account->emailVerified},
                  {"providerUserInfo", providerUserInfo(*account)}};
      return answer;
    }
    Verified v = verifyIDToken(text(body, "idToken"));
    account = v.account;
    provider = v.provider;
    authTime = v.authTime;
    bool credentialsChanged = false;
    if (has(body, "email")) {
      std::string email = text(body, "email");
      checkNewEmail(email, account);
      if (lower(email) != lower(account->email)) {
        account->email = email;
        account->emailVerified = false;
        credentialsChanged = true;
      }
    }
    if (has(body, "password")) {
      std::string password = text(body, "password");
      checkPassword(password);
      if (account->email.empty()) refuse("MISSING_EMAIL");
      setPassword(*account, password);
      credentialsChanged = true;
      provider = "password";
      authTime = now();
    }
    for (auto& p : account->providers) {
      if (p.providerId == "password") p.email = p.federatedId = account->email;
    }
    if (has(body, "displayName")) account->displayName = text(body, "displayName");
    if (has(body, "photoUrl")) account->photoUrl = text(body, "photoUrl");
    if (body.contains("deleteAttribute") && body["deleteAttribute"].is_array()) {
      for (const auto& attribute : body["deleteAttribute"]) {
        if (attribute == "DISPLAY_NAME") account->displayName.clear();
        if (attribute == "PHOTO_URL") account->photoUrl.clear();
      }
    }
    if (body.contains("deleteProvider") && body["deleteProvider"].is_array()) {
      for (const auto& removed : body["deleteProvider"]) {
        if (!removed.is_string()) continue;
        std::string id = removed.get<std::string>();
        if (!hasProvider(*account, id)) refuse("NO_SUCH_PROVIDER");
        std::erase_if(account->providers,
                      [&](const ProviderInfo& p) { return p.providerId == id; });
        if (id == "phone") account->phoneNumber.clear();
        if (id == "password") account->password.reset();
      }
    }
    json answer{{"kind", "identitytoolkit#SetAccountInfoResponse"},
                {"localId", account->localId},
                {"emailVerified", account->emailVerified},
                {"providerUserInfo", providerUserInfo(*account)}};
    if (!account->email.empty()) answer["email"] = account->email;
    if (!account->displayName.empty()) answer["displayName"] = account->displayName;
    if (!account->photoUrl.empty()) answer["photoUrl"] = account->photoUrl;
    if (account->password) answer["passwordHash"] = kRedactedHash;
    if (truth(body, "returnSecureToken") || credentialsChanged) {
      issueTokens(answer, *account, provider, true, authTime);
    }
    return answer;
  }

  json deleteAccount(const json& body) {
    Verified v = verifyIDToken(text(body, "idToken"));
    if (has(body, "localId") && text(body, "localId") != v.account->localId) {
      refuse("INVALID_LOCAL_ID");
    }
    revoke(*v.account);
    accounts.erase(v.account->localId);
    return json{{"kind", "identitytoolkit#DeleteAccountResponse"}};
  }

  json getOobConfirmationCode(const json& body) {
    std::string type = text(body, "requestType");
    std::string continueUrl = text(body, "continueUrl");
    if (truth(body, "androidInstallApp") && !has(body, "androidPackageName")) {
      refuse("MISSING_ANDROID_PACKAGE_NAME");
    }
    if (has(body, "dynamicLinkDomain")) {
      std::string domain = text(body, "dynamicLinkDomain");
      bool known = false;
      for (const auto& d : options.authorizedDomains) known = known || lower(d) == lower(domain);
      if (!known) refuse("INVALID_DYNAMIC_LINK_DOMAIN");
    }
    json answer{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}};
    if (type == "PASSWORD_RESET") {
      std::string email = text(body, "email");
      if (email.empty()) refuse("MISSING_EMAIL");
      if (!validEmail(email)) refuse("INVALID_EMAIL");
      checkContinueUrl(body, "continueUrl", false);
      Account* account = byEmail(email);
      if (!account) refuse("EMAIL_NOT_FOUND");
      recordCode(type, account->email, "", account->localId, continueUrl);
      answer["email"] = account->email;
    } else if (type == "VERIFY_EMAIL") {
      Verified v = verifyIDToken(text(body, "idToken"));
      if (v.account->email.empty()) refuse("MISSING_EMAIL");
      checkContinueUrl(body, "continueUrl", false);
      recordCode(type, v.account->email, "", v.account->localId, continueUrl);
      answer["email"] = v.account->email;
    } else if (type == "EMAIL_SIGNIN") {
      std::string email = text(body, "email");
      if (email.empty()) refuse("MISSING_EMAIL");
      if (!validEmail(email)) refuse("INVALID_EMAIL");
      checkContinueUrl(body, "continueUrl", true);
      Account* account = byEmail(email);
      recordCode(type, email, "", account ? account->localId : "", continueUrl);
      answer["email"] = email;
    } else if (type == "VERIFY_AND_CHANGE_EMAIL") {
      Verified v = verifyIDToken(text(body, "idToken"));
      std::string newEmail = text(body, "newEmail");
      if (newEmail.empty()) refuse("MISSING_NEW_EMAIL");
      checkNewEmail(newEmail, v.account);
      checkContinueUrl(body, "continueUrl", false);
      recordCode(type, v.account->email, newEmail, v.account->localId, continueUrl);
      answer["email"] = newEmail;
    } else {
      refuse("INVALID_REQUEST_TYPE");
    }
    return answer;
  }

  json resetPassword(const json& body) {
    CodeRecord& code = liveCode(text(body, "oobCode"));
    json answer{{"kind", "identitytoolkit#ResetPasswordResponse"},
                {"email", code.sent.email},
                {"requestType", code.sent.kind}};
    if (!code.sent.newEmail.empty()) answer["newEmail"] = code.sent.newEmail;
    if (!has(body, "newPassword")) return answer;  // only checks the code
    if (code.sent.kind != "PASSWORD_RESET") refuse("INVALID_OOB_CODE");
    std::string password = text(body, "newPassword");
    checkPassword(password);
    auto it = accounts.find(code.localId);
    if (it == accounts.end()) refuse("USER_NOT_FOUND");
    if (it->second.disabled) refuse("USER_DISABLED");
    setPassword(it->second, password);
    it->second.emailVerified = true;  // the reset link proved the address
    oobCodes.erase(code.sent.code);
    return answer;
  }

  json emailLinkSignin(const json& body) {
    std::string email = text(body, "email");
    if (email.empty()) refuse("MISSING_EMAIL");
    CodeRecord& code = liveCode(text(body, "oobCode"));
    if (code.sent.kind != "EMAIL_SIGNIN") refuse("INVALID_OOB_CODE");
    if (lower(code.sent.email) != lower(email)) refuse("INVALID_EMAIL : The email does not match");
    Account* account = nullptr;
    bool isNew = false;
    if (has(body, "idToken")) {
      Verified v = verifyIDToken(text(body, "idToken"));
      checkNewEmail(email, v.account);
      account = v.account;
      account->email = email;
    } else {
      account = byEmail(email);
      if (!account) {
        account = &create();
        account->email = email;
        isNew = true;
      }
    }
    if (account->disabled) refuse("USER_DISABLED");
    account->emailVerified = true;
    account->emailLinkSignIn = true;
    if (!hasProvider(*account, "password")) {
      account->providers.push_back({"password", email, email, "", "", ""});
    }
    oobCodes.erase(code.sent.code);
    json answer{{"kind", "identitytoolkit#EmailLinkSigninResponse"},
                {"localId", account->localId},
                {"email", account->email},
                {"isNewUser", isNew}};
    issueTokens(answer, *account, "password", true);
    return answer;
  }

  json createAuthUri(const json& body) {
    std::string identifier = text(body, "identifier");
    if (identifier.empty() || !validEmail(identifier)) refuse("INVALID_IDENTIFIER");
    if (!has(body, "continueUri")) refuse("MISSING_CONTINUE_URI");
    if (urlHost(text(body, "continueUri")).empty()) refuse("INVALID_CONTINUE_URI");
    if (has(body, "providerId") && text(body, "providerId") != "password") {
      bool known = false;
      for (const auto& [key, token] : providerTokens)
        known = known || token.providerId == text(body, "providerId");
      if (!known) refuse("INVALID_PROVIDER_ID");
    }
    Account* account = byEmail(identifier);
    json answer{{"kind", "identitytoolkit#CreateAuthUriResponse"},
                {"registered", account != nullptr},
                {"sessionId", IdentityTokenSigner::randomToken(12)}};
    if (account) {
      json providers = json::array(), methods = json::array();
      for (const auto& p : account->providers) providers.push_back(p.providerId);
      if (account->password) methods.push_back("password");
      if (account->emailLinkSignIn) methods.push_back("emailLink");
      for (const auto& p : account->providers) {
        if (p.providerId != "password") methods.push_back(p.providerId);
      }
      answer["allProviders"] = providers;
      answer["signinMethods"] = methods;
    }
    return answer;
  }

  json getProjectConfig() {
    json domains = json::array();
    for (const auto& d : options.authorizedDomains) domains.push_back(d);
    return json{{"projectId", options.projectID}, {"authorizedDomains", domains}};
  }

  json verifyAssertion(const json& body) {
    if (!has(body, "requestUri")) refuse("MISSING_REQUEST_URI");
    // The provider's answer comes as a query string in "postBody".
    std::map<std::string, std::string> params;
    std::string postBody = text(body, "postBody");
    size_t start = 0;
    while (start < postBody.size()) {
      size_t end = postBody.find('&', start);
      if (end == std::string::npos) end = postBody.size();
      std::string part = postBody.substr(start, end - start);
      size_t eq = part.find('=');
      if (eq != std::string::npos) params[part.substr(0, eq)] = part.substr(eq + 1);
      start = end + 1;
    }
    std::string provider = params["providerId"];
    std::string token = !params["id_token"].empty() ? params["id_token"] : params["access_token"];
    auto known = providerTokens.find(provider + "\n" + token);
    if (provider.empty() || token.empty() || known == providerTokens.end()) {
      refuse("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
    }
    const ProviderToken& idp = known->second;
    bool returnIdpCredential = truth(body, "returnIdpCredential");
    json answer{
        {"kind", "identitytoolkit#VerifyAssertionResponse"},
        {"providerId", provider},
        {"federatedId", idp.federatedId},
        {"email", idp.email},
        {"emailVerified", true},
        {"displayName", idp.displayName},
        {"rawUserInfo",
         json{{"id", idp.federatedId}, {"email", idp.email}, {"name", idp.displayName}}.dump()}};
    if (returnIdpCredential) {
      if (!params["id_token"].empty()) answer["oauthIdToken"] = params["id_token"];
      if (!params["access_token"].empty()) answer["oauthAccessToken"] = params["access_token"];
    }
    Account* owner = nullptr;
    for (auto& [id, account] : accounts) {
      for (const auto& p : account.providers) {
        if (p.providerId == provider && p.federatedId == idp.federatedId) owner = &account;
      }
    }
    Account* account = nullptr;
    bool isNew = false;
    if (has(body, "idToken")) {  // linking to the signed-in user
      Verified v = verifyIDToken(text(body, "idToken"));
      if (owner && owner != v.account) {
        if (!returnIdpCredential) refuse("FEDERATED_USER_ID_ALREADY_LINKED");
        // With the credential asked for, the refusal rides in a success
        // answer, so the caller gets the provider's tokens to sign in with.
        answer["errorMessage"] = "FEDERATED_USER_ID_ALREADY_LINKED";
        return answer;
      }
      account = v.account;
    } else if (owner) {
      account = owner;
    } else {
      Account* sameEmail = idp.email.empty() ? nullptr : byEmail(idp.email);
      if (sameEmail) {
        answer["needConfirmation"] = true;
        return answer;
      }
      if (!truth(body, "autoCreate") && body.contains("autoCreate")) refuse("USER_NOT_FOUND");
      account = &create();
      account->email = idp.email;
      account->emailVerified = true;
      account->displayName = idp.displayName;
      isNew = true;
    }
    if (account->disabled) refuse("USER_DISABLED");
    if (!hasProvider(*account, provider)) {
      account->providers.push_back({provider, idp.federatedId, idp.email, idp.displayName, "", ""});
    }
    answer["localId"] = account->localId;
    answer["isNewUser"] = isNew;
    issueTokens(answer, *account, provider, truth(body, "returnSecureToken"));
    return answer;
  }

  json verifyClient(const json& body) {
    std::string appToken = text(body, "appToken");
    if (appToken.empty()) refuse("MISSING_IOS_APP_TOKEN");
    CodeRecord record;
    record.sent.kind = "PUSH";
    record.sent.receipt = IdentityTokenSigner::randomToken(24);
    record.sent.code = IdentityTokenSigner::randomToken(12);  // the secret, "pushed" to the app
    record.expiresAt = now() + kSMSCodeLifetime;
    sentCodes.push_back(record.sent);
    receipts[record.sent.receipt] = record;
    return json{{"receipt", record.sent.receipt}, {"suggestedTimeout", "4"}};
  }

  json sendVerificationCode(const json& body) {
    std::string phone = text(body, "phoneNumber");
    if (phone.empty()) refuse("MISSING_PHONE_NUMBER");
    if (phone.size() < 8 || phone[0] != '+' ||
        phone.find_first_not_of("0123456789", 1) != std::string::npos) {
      refuse("INVALID_PHONE_NUMBER : TOO_SHORT");
    }
    if (!has(body, "challengeToken")) {
      if (!has(body, "iosReceipt") || !has(body, "iosSecret")) refuse("MISSING_APP_CREDENTIAL");
      auto it = receipts.find(text(body, "iosReceipt"));
      if (it == receipts.end() || it->second.sent.code != text(body, "iosSecret")) {
        refuse("INVALID_APP_CREDENTIAL");
      }
    } else if (text(body, "challengeToken").empty()) {
      refuse("CAPTCHA_CHECK_FAILED : The challenge token is empty");
    }
    CodeRecord record;
    record.sent.kind = "SMS";
    record.sent.code = digits(6);
    record.sent.phoneNumber = phone;
    record.expiresAt = now() + kSMSCodeLifetime;
    std::string session = IdentityTokenSigner::randomToken(32);
    sentCodes.push_back(record.sent);
    smsSessions[session] = record;
    return json{{"sessionInfo", session}};
  }

  json verifyPhoneNumber(const json& body) {
    std::string phone;
    if (has(body, "temporaryProof")) {
      auto it = temporaryProofs.find(text(body, "temporaryProof"));
      if (it == temporaryProofs.end() || it->second != text(body, "phoneNumber")) {
        refuse("INVALID_TEMPORARY_PROOF");
      }
      phone = it->second;
      temporaryProofs.erase(it);
    } else {
      if (!has(body, "sessionInfo")) refuse("MISSING_SESSION_INFO");
      auto it = smsSessions.find(text(body, "sessionInfo"));
      if (it == smsSessions.end()) refuse("INVALID_SESSION_INFO");
      if (it->second.expiresAt <= now()) refuse("SESSION_EXPIRED");
      if (!has(body, "code")) refuse("MISSING_CODE");
      if (text(body, "code") != it->second.sent.code) refuse("INVALID_CODE");
      phone = it->second.sent.phoneNumber;
      smsSessions.erase(it);
    }
    Account* owner = byPhone(phone);
    Account* account = nullptr;
    bool isNew = false;
    if (has(body, "idToken")) {  // link or reauthenticate
      Verified v = verifyIDToken(text(body, "idToken"));
      if (owner && owner != v.account) {
        // The number belongs to someone else: answer a proof of it instead
        // of tokens, so the caller can sign in to that account.
        std::string proof = IdentityTokenSigner::randomToken(32);
        temporaryProofs[proof] = phone;
        return json{{"temporaryProof", proof}, {"phoneNumber", phone}};
      }
      account = v.account;
    } else if (owner) {
      account = owner;
    } else {
      account = &create();
      isNew = true;
    }
    if (account->disabled) refuse("USER_DISABLED");
    account->phoneNumber = phone;
    if (!hasProvider(*account, "phone"))
      account->providers.push_back({"phone", phone, "", "", "", phone});
    json answer{{"localId", account->localId}, {"isNewUser", isNew}, {"phoneNumber", phone}};
    issueTokens(answer, *account, "phone", true);
    return answer;
  }

  json signInWithGameCenter(const json& body) {
    std::string player = text(body, "playerId");
    auto it = gameCenterPlayers.find(player);
    if (player.empty() || it == gameCenterPlayers.end() ||
        it->second.first != text(body, "signature") || it->second.second != text(body, "salt") ||
        !has(body, "publicKeyUrl") || !has(body, "timestamp")) {
      refuse("INVALID_IDP_RESPONSE");
    }
    Account* account = nullptr;
    for (auto& [id, a] : accounts) {
      for (const auto& p : a.providers) {
        if (p.providerId == "gamecenter.local" && p.federatedId == player) account = &a;
      }
    }
    bool isNew = false;
    if (has(body, "idToken")) {
      Verified v = verifyIDToken(text(body, "idToken"));
      if (account && account != v.account) refuse("FEDERATED_USER_ID_ALREADY_LINKED");
      account = v.account;
    } else if (!account) {
      account = &create();
      isNew = true;
    }
    if (account->disabled) refuse("USER_DISABLED");
    if (has(body, "displayName")) account->displayName = text(body, "displayName");
    if (!hasProvider(*account, "gamecenter.local")) {
      account->providers.push_back({"gamecenter.local", player, "", account->displayName, "", ""});
    }
    json answer{{"localId", account->localId},
                {"playerId", player},
                {"isNewUser", isNew},
                {"displayName", account->displayName}};
    issueTokens(answer, *account, "gamecenter.local", true);
    return answer;
  }

  json token(const json& body) {
    std::string grant = text(body, "grantType");
    std::string localId, provider;
    double authTime = now();
    double issuedAt = now();
    if (grant == "refresh_token") {
      std::string refresh = text(body, "refreshToken");
      if (refresh.empty()) refuse("MISSING_REFRESH_TOKEN");
      auto it = refreshTokens.find(refresh);
      if (it == refreshTokens.end()) refuse("INVALID_REFRESH_TOKEN");
      localId = it->second.localId;
      provider = it->second.provider;
      authTime = it->second.authTime;
      issuedAt = it->second.issuedAt;
    } else if (grant == "authorization_code") {
      auto it = authorizationCodes.find(text(body, "code"));
      if (it == authorizationCodes.end()) refuse("INVALID_AUTHORIZATION_CODE");
      localId = it->second;
      provider = "custom";
      authorizationCodes.erase(it);
    } else {
      refuse("INVALID_GRANT_TYPE");
    }
    auto account = accounts.find(localId);
    if (account == accounts.end()) refuse("USER_NOT_FOUND");
    if (account->second.disabled) refuse("USER_DISABLED");
    if (account->second.validSince > issuedAt) {
      refuse("TOKEN_EXPIRED");
    }
    std::string idToken = issueIDToken(account->second, provider, authTime);
    std::string refresh = text(body, "refreshToken");
    if (grant != "refresh_token") {
      refresh = IdentityTokenSigner::randomToken(48);
      refreshTokens[refresh] = RefreshRecord{localId, provider, now(), authTime};
    }
    return json{
        {"access_token", idToken},        {"expires_in", lifetimeText()}, {"token_type", "Bearer"},
        {"refresh_token", refresh},       {"id_token", idToken},          {"user_id", localId},
        {"project_id", options.projectID}};
  }

  json dispatch(const std::string& endpoint, const std::string& method, const json& body) {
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
    refuse("NOT_FOUND", 404);
  }

  static json errorBody(const Refusal& r) {
    return json{
        {"error",
         {{"code", r.status},
          {"message", r.message},
          {"errors",
           json::array({{{"message", r.message}, {"domain", "global"}, {"reason", r.reason}}})}}}};
  }

  // ---- HTTP ----

  void handle(const httplib::Request& req, httplib::Response& res) {
    IdentityRecordedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) entry.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) entry.headers.emplace(k, v);
    entry.body = req.body;
    std::string line =
        req.method + " " + req.path + "?" + maskedQuery(entry.query) + " " + maskedBody(req.body);

    std::string endpoint;
    if (req.path.rfind(kToolkitPrefix, 0) == 0) {
      endpoint = req.path.substr(strlen(kToolkitPrefix));
    } else if (req.path == kTokenPath) {
      endpoint = "token";
    }
    std::optional<IdentityFault> fault;
    {
      std::lock_guard<std::mutex> lock(mu);
      recorded.push_back(std::move(entry));
      auto it = faults.find(endpoint);
      if (it != faults.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
    }
    log(line + (fault ? " [fault]" : ""));

    if (fault) {
      if (fault->kind == IdentityFault::Kind::Delay) {
        std::unique_lock<std::mutex> lock(mu);
        stopped.wait_for(lock, std::chrono::duration<double>(fault->delaySeconds),
                         [&] { return stopping; });
      } else if (fault->kind == IdentityFault::Kind::DropConnection) {
        res.status = 200;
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
      if (!checkKey(req)) {
        Refusal r{"API key not valid. Please pass a valid API key.", 400, "keyInvalid"};
        throw r;
      }
      json body = json::object();
      if (!req.body.empty()) {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) refuse("INVALID_JSON_PAYLOAD");
      }
      std::lock_guard<std::mutex> lock(mu);
      answer = dispatch(endpoint, req.method, body);
    } catch (const Refusal& r) {
      status = r.status;
      answer = errorBody(r);
    }
    log("  -> " + std::to_string(status) + " " + maskedBody(answer.dump()));
    res.status = status;
    res.set_content(answer.dump(), "application/json; charset=UTF-8");
  }

  bool checkKey(const httplib::Request& req) {
    std::string key = req.has_param("key") ? req.get_param_value("key") : std::string();
    std::lock_guard<std::mutex> lock(mu);
    return !key.empty() && apiKeys.count(key);
  }
};

IdentityService::IdentityService(Options options) : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
  for (const auto& key : s_->options.apiKeys) s_->apiKeys.insert(key);
}

IdentityService::~IdentityService() {
  stop();
}

bool IdentityService::start() {
  if (s_->server) return s_->port != 0;
  if (!s_->signer.isValid()) return false;
  s_->server = loopback::makeServer(s_->options.certificateFile, s_->options.privateKeyFile);
  if (!s_->server) return false;
  std::weak_ptr<State> weak = s_;
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto s = weak.lock()) s->handle(req, res);
  };
  s_->server->Get(R"(/.*)", handler);
  s_->server->Post(R"(/.*)", handler);
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stopping = false;
  }
  s_->port = loopback::serveOnLoopback(*s_->server, s_->thread);
  return s_->port != 0;
}

void IdentityService::stop() {
  if (!s_->server) return;
  {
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
  s_->clockOffset += seconds;
}

void IdentityService::injectFault(const std::string& endpoint, IdentityFault fault) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->faults[endpoint].push_back(std::move(fault));
}

std::vector<IdentityRecordedRequest> IdentityService::requests() const {
  std::lock_guard<std::mutex> lock(s_->mu);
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
  json claims{{"iss", "custom-token-issuer@morvi.invalid"},
              {"aud", aud},
              {"uid", uid},
              {"iat", static_cast<int64_t>(t)},
              {"exp", static_cast<int64_t>(t + 3600)}};
  return s_->signer.sign(claims);
}

void IdentityService::setUserDisabled(const std::string& email, bool disabled) {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (Account* account = s_->byEmail(email)) account->disabled = disabled;
}

void IdentityService::registerProviderToken(const std::string& providerID, const std::string& token,
                                            const std::string& federatedID,
                                            const std::string& email,
                                            const std::string& displayName) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->providerTokens[providerID + "\n" + token] =
      ProviderToken{providerID, federatedID, email, displayName};
}

void IdentityService::registerGameCenterPlayer(const std::string& playerID,
                                               const std::string& signature,
                                               const std::string& salt) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->gameCenterPlayers[playerID] = {IdentityTokenSigner::base64URL(signature),
                                     IdentityTokenSigner::base64URL(salt)};
}

std::string IdentityService::issueAuthorizationCode(const std::string& localID) {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::string code = IdentityTokenSigner::randomToken(24);
  s_->authorizationCodes[code] = localID;
  return code;
}

std::string IdentityService::localIDForEmail(const std::string& email) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  Account* account = s_->byEmail(email);
  return account ? account->localId : std::string();
}

}  // namespace services
