// services::IdentityService: a loopback identity service over HTTPS, the
// peer of the authentication client. It keeps accounts in memory and
// implements the identity toolkit's relying-party endpoints
// ("/identitytoolkit/v3/relyingparty/<endpoint>", JSON POST; getProjectConfig
// also as GET) and the secure-token exchange ("/v1/token"), each with the
// API key under the query key "key".
//
// What a caller may rely on:
//  - Only API keys given in Options::apiKeys (or acceptAPIKey()) are
//    accepted; any other key answers 400 with reason "keyInvalid".
//  - Passwords are kept as scrypt hashes (never in the clear, never answered).
//  - ID tokens are JWTs signed RS256 by a key made at start (publicKeyPEM()),
//    with the claims "iss", "aud", "auth_time", "user_id", "sub", "iat",
//    "exp", "email", "email_verified", "sign_in_provider" (top level) and
//    "phone_number" where known. Their lifetime is setIDTokenLifetime()
//    (default 3600 s; 0 or less gives tokens already expired).
//  - Refresh tokens are random; a password change or account deletion
//    revokes the account's earlier ones.
//  - Out-of-band codes, texted verification codes and the push secrets of
//    client verification are not sent anywhere: they are recorded, and a test
//    reads them with sentCodes().
//  - Refusals answer an error status with
//    {"error": {"code": <status>, "message": <server message>, "errors": [...]}}
//    using the server messages the client maps ("EMAIL_EXISTS",
//    "INVALID_PASSWORD", "TOKEN_EXPIRED", "USER_DISABLED", ...).
//  - Faults: injectFault(endpoint, fault) queues a fault for the next
//    request to that endpoint ("signupNewUser", ..., "token"); each is used
//    once, in order.
//  - Every request is recorded (requests()), and logged through the log
//    sink with passwords, tokens, codes and the API key replaced by
//    kSecretMark.
//  - Web sign-in: the handler page "/__/auth/handler" answers on the host
//    named by Options::webDomain (one of the authorized domains; the
//    client reaches it through its hosts file, and the certificate must name
//    it). For "signInWithRedirect" it stands in for the identity provider
//    (providers registered with registerWebProvider, each standing for one
//    user) and redirects to the app's callback URL with a one-time link
//    bound to the SHA-256 of the flow's session ID; verifyAssertion accepts
//    that link once, with the matching session ID. For "verifyApp" it issues
//    a one-time challenge token that sendVerificationCode accepts once.
//    Handler faults (injectFault("handler", ...)): handlerError() redirects
//    with a "rudivozeError" payload; reply() answers a page as given (an
//    HTTP 500 page, a page that never redirects).
//  - Client verification pushes its secret to the app through the push relay
//    (Options::pushRelayURL) under the notification payload key; test phone
//    numbers (Options::testPhoneNumbers) need no app verification and get
//    their fixed code.
//  - With a state file (useStateFile()), accounts, refresh tokens and the
//    signing key outlive the process: the file is read at once and written
//    after every request that changed them (a new file renamed over the
//    old one, so a reader never sees half of it). Codes, faults and records
//    are not kept.
//  - Thread-safe; requests are served on the server's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/StandInServer.h"

namespace services {

inline constexpr const char* kSecretMark = "<redacted>";

struct IdentityFault {
  enum class Kind {
    Delay,           // wait (real time), then answer normally
    DropConnection,  // headers promising a body, then the socket closes
    Reply,           // answer exactly `status` and `body`
  };
  Kind kind = Kind::Reply;
  double delaySeconds = 0;
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // handlerError(): the web handler's error payload.
  std::string errorCode, errorMessage;

  static IdentityFault delay(double seconds);
  static IdentityFault dropConnection();
  static IdentityFault reply(int status, std::string body,
                             std::string contentType = "application/json");
  // HTTP 500 with an HTML page.
  static IdentityFault serverErrorNonJSON();
  // Cut-off JSON with the given status.
  static IdentityFault malformedJSON(int status = 200);
  // A well-formed error answer with a message the client does not know.
  static IdentityFault unknownErrorMessage(const std::string& message = "SOMETHING_UNHEARD_OF");
  // The web handler redirects to the app with {"code": code, "message":
  // message} as its "rudivozeError" (an empty message is left out).
  static IdentityFault handlerError(const std::string& code, const std::string& message);
};

struct IdentityRecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw, without '?'
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first value, case-insensitive; "" if none
};

// A code the service would have sent: an e-mail action code, a texted
// verification code, or a client-verification push secret.
struct IdentitySentCode {
  std::string kind;         // "PASSWORD_RESET", "VERIFY_EMAIL", "EMAIL_SIGNIN",
                            // "VERIFY_AND_CHANGE_EMAIL", "SMS", "PUSH"
  std::string code;         // the oobCode, the SMS code, or the push secret
  std::string email;        // for e-mail codes: the address it went to
  std::string newEmail;     // VERIFY_AND_CHANGE_EMAIL: the address to change to
  std::string phoneNumber;  // SMS
  std::string receipt;      // PUSH: the receipt it belongs to
  std::string continueUrl;
};

class IdentityService : public StandInServer {
 public:
  struct Options {
    // PEM files of the server's certificate and key (see
    // http/SelfSignedCertificate.h); both empty serve plain HTTP.
    std::string certificateFile;
    std::string privateKeyFile;
    std::vector<std::string> apiKeys;
    std::string projectID = "morvi-local";
    std::vector<std::string> authorizedDomains{"localhost", "127.0.0.1"};
    double idTokenLifetime = 3600;
    // scrypt cost for new password hashes (a power of two).
    uint64_t scryptN = 16384;
    // Failed password sign-ins in a row before "TOO_MANY_ATTEMPTS_TRY_LATER".
    int maxFailedSignIns = 5;
    // The host of the web handler page; "" serves no handler. It should be
    // one of authorizedDomains.
    std::string webDomain;
    // Where client verification posts its push ("" posts nothing), and the
    // CA file that verifies the relay's certificate.
    std::string pushRelayURL;
    std::string pushRelayCAFile;
    // Phone number -> its fixed code; such numbers skip app verification.
    std::map<std::string, std::string> testPhoneNumbers;
    // Lines describing each request, secrets masked; none when empty.
    std::function<void(const std::string&)> log;
  };

  explicit IdentityService(Options options);
  ~IdentityService() override;
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  bool start() override;
  void stop() override;
  uint16_t port() const override;
  std::string baseURL() const override;
  // "127.0.0.1:<port>", the host a client puts into its URLs.
  std::string hostAndPort() const;

  void acceptAPIKey(const std::string& key);
  void setIDTokenLifetime(double seconds);
  // Seconds added to the service's clock (tokens issued afterwards and the
  // expiry checks use it), so a test can let tokens and codes expire without
  // waiting.
  void advanceClock(double seconds);
  void injectFault(const std::string& endpoint, IdentityFault fault);

  std::vector<IdentityRecordedRequest> requests() const;
  void clearRequests();
  std::vector<IdentitySentCode> sentCodes() const;
  std::string publicKeyPEM() const;
  std::string projectID() const;
  // Keeps the service's accounts, refresh tokens and signing key in `path`:
  // reads them from it when it exists. Call before start(). False, with the
  // reason in `error`, when the file cannot be read or holds something
  // else; then nothing is kept or changed.
  bool useStateFile(const std::string& path, std::string* error);

  // Test set-up of the account store.
  // A custom token for `uid` signed with the service's key (for the custom
  // token sign-in), audience the service's own; extra claims go under
  // "claims".
  std::string signCustomToken(const std::string& uid) const;
  // A token signed with the service's key for another audience.
  std::string signCustomTokenForAudience(const std::string& uid, const std::string& aud) const;
  void setUserDisabled(const std::string& email, bool disabled);
  // An identity provider's token that verifyAssertion accepts for `providerID`,
  // standing for the user {federatedId, email, displayName}.
  void registerProviderToken(const std::string& providerID, const std::string& token,
                             const std::string& federatedID, const std::string& email,
                             const std::string& displayName);
  // A provider the web handler stands in for, with the user it stands for.
  void registerWebProvider(const std::string& providerID, const std::string& federatedID,
                           const std::string& email, const std::string& displayName);
  // A one-time challenge token as the web handler's "verifyApp" page hands
  // out (test set-up of the phone endpoints without the page).
  std::string issueChallengeToken();
  // The decoded query items of the handler requests so far, oldest first.
  std::vector<std::vector<std::pair<std::string, std::string>>> handlerQueries() const;
  // A Game Center player whose identity signature (bytes, as the client
  // signed them) signInWithGameCenter accepts.
  void registerGameCenterPlayer(const std::string& playerID, const std::string& signature,
                                const std::string& salt);
  // A one-time authorization code for the secure-token exchange.
  std::string issueAuthorizationCode(const std::string& localID);
  // The local ID of the account with this e-mail, or "".
  std::string localIDForEmail(const std::string& email) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace services
