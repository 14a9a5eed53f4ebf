/*
 * Keeps one signed-in account: its profile, its linked providers and the token service that
 * supplies its access tokens. The calls that take a completion hop onto the global auth work
 * queue, fetch a token, in the case of a reload ask the server for the account, and deliver their
 * result on the main queue. The internal calls beneath them make no such hop themselves. Renewed
 * tokens and profiles are saved through the FIRAuth the user belongs to, which is held weakly and
 * may be gone. The last methods archive and restore the user.
 */
#include "auth/FIRUser.h"

#include "auth/FIRAuth.h"
#include "auth/FIRAuthBackend.h"
#include "auth/FIRAuthErrorUtils.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "auth/FIRGetAccountInfoRequest.h"
#include "os/foundation/Base64.h"
#include "os/foundation/JSON.h"
#include "platform/core/FIRLogger.h"

namespace {

std::optional<std::string> nonEmptyText(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// Prefers the live FIRAuth's configuration. The user's own copy serves while no FIRAuth is
// attached, as after initWithCoder().
FIRAuthRequestConfigurationPtr configurationOf(const FIRUser& user) {
  if (auto auth = user.auth()) return auth->requestConfiguration();
  return user.requestConfiguration();
}

}  // namespace

// The token service must not be null: setAuth() and refreshToken() use it directly. Metadata
// starts as an object without dates, so it is there before the first server answer.
FIRUser::FIRUser(FIRSecureTokenServicePtr tokenService)
    : taskQueue_(std::make_shared<FIRAuthSerialTaskQueue>()),
      tokenService_(std::move(tokenService)),
      metadata_(std::make_shared<FIRUserMetadata>(std::nullopt, std::nullopt)) {}

// Builds a user from tokens alone: makes the service and the user, gets a valid token, then asks
// the server whose account it is. The callback receives the user only once the profile is filled
// in, and null with the error otherwise. The lambdas hold the user because nothing else owns it
// until the callback has run.
void FIRUser::retrieveUserWithAuth(const std::shared_ptr<FIRAuth>& auth,
                                   const std::string& accessToken,
                                   std::optional<os::Date> accessTokenExpirationDate,
                                   const std::string& refreshToken, bool anonymous,
                                   FIRUserCallback callback) {
  auto configuration = auth->requestConfiguration();
  auto service = std::make_shared<FIRSecureTokenService>(configuration, accessToken,
                                                         accessTokenExpirationDate, refreshToken);
  auto user = std::make_shared<FIRUser>(service);
  user->setAuth(auth);
  user->setRequestConfiguration(configuration);
  user->internalGetTokenWithCallback([user, configuration, anonymous, callback](
                                         const std::optional<std::string>& token,
                                         const os::ErrorPtr& error) {
    if (error) {
      callback(nullptr, error);
      return;
    }
    auto request = std::make_shared<FIRGetAccountInfoRequest>(token.value_or(""), configuration);
    FIRAuthBackend::getAccountInfo(
        request, [user, anonymous, callback](std::shared_ptr<FIRGetAccountInfoResponse> response,
                                             os::ErrorPtr error) {
          if (error) {
            callback(nullptr, error);
            return;
          }
          // Taken from the caller, because updateWithGetAccountInfoResponse() does not set this
          // flag.
          user->anonymous_ = anonymous;
          user->updateWithGetAccountInfoResponse(*response);
          callback(user, nullptr);
        });
  });
}

// The order is that of the provider identifiers, as the map sorts them, not the order in which
// they were linked.
std::vector<std::shared_ptr<FIRUserInfoImpl>> FIRUser::providerData() const {
  std::vector<std::shared_ptr<FIRUserInfoImpl>> out;
  for (const auto& [id, info] : providerData_) out.push_back(info);
  return out;
}

// Reads the service on the work queue. Capturing the local by reference relies on sync returning
// only after the block has run.
std::string FIRUser::refreshToken() const {
  std::string token;
  FIRAuthGlobalWorkQueue()->sync([&] { token = tokenService_->refreshToken(); });
  return token;
}

// The token service's configuration changes together with the FIRAuth, so that token requests
// follow the instance the user belongs to. Null detaches both.
void FIRUser::setAuth(const std::shared_ptr<FIRAuth>& auth) {
  auth_ = auth;
  tokenService_->setRequestConfiguration(auth ? auth->requestConfiguration() : nullptr);
}

void FIRUser::internalGetTokenWithCallback(FIRTokenCallback callback) {
  internalGetTokenForcingRefresh(false, std::move(callback));
}

// Adds the user's own duties to the token service's fetch: an error may sign the user out, and a
// renewed token is saved before the caller sees it. If saving fails, the caller gets the save
// error and no token. The user must already be owned by a shared_ptr, since shared_from_this()
// needs one.
void FIRUser::internalGetTokenForcingRefresh(bool forceRefresh, FIRTokenCallback callback) {
  auto self = shared_from_this();
  tokenService_->fetchAccessTokenForcingRefresh(
      forceRefresh, [self, callback](const std::optional<std::string>& token,
                                     const os::ErrorPtr& error, bool tokenUpdated) {
        if (error) {
          self->signOutIfTokenIsInvalidWithError(error);
          callback(std::nullopt, error);
          return;
        }
        if (tokenUpdated) {
          os::ErrorPtr saveError;
          if (!self->updateKeychain(&saveError)) {
            callback(std::nullopt, saveError);
            return;
          }
        }
        callback(token, nullptr);
      });
}

// The new service has to yield a token before it replaces the old one; on an error the user keeps
// the service it had. A failed save is reported to the callback, but the swap stands.
void FIRUser::setTokenService(FIRSecureTokenServicePtr service,
                              std::function<void(os::ErrorPtr)> callback) {
  auto self = shared_from_this();
  service->fetchAccessTokenForcingRefresh(
      false, [self, service, callback](const std::optional<std::string>&, const os::ErrorPtr& error,
                                       bool) {
        if (error) {
          callback(error);
          return;
        }
        self->tokenService_ = service;
        os::ErrorPtr saveError;
        self->updateKeychain(&saveError);
        callback(saveError);
      });
}

void FIRUser::getAccountInfoRefreshingCache(FIRGetAccountInfoUserCallback callback) {
  auto self = shared_from_this();
  internalGetTokenWithCallback([self, callback](const std::optional<std::string>& token,
                                                const os::ErrorPtr& error) {
    // No sign-out check is needed here: internalGetTokenForcingRefresh() has already made it for
    // token errors. The account request below makes its own.
    if (error) {
      callback(std::nullopt, error);
      return;
    }
    auto request =
        std::make_shared<FIRGetAccountInfoRequest>(token.value_or(""), configurationOf(*self));
    FIRAuthBackend::getAccountInfo(
        request,
        [self, callback](std::shared_ptr<FIRGetAccountInfoResponse> response, os::ErrorPtr error) {
          if (error) {
            self->signOutIfTokenIsInvalidWithError(error);
            callback(std::nullopt, error);
            return;
          }
          self->updateWithGetAccountInfoResponse(*response);
          os::ErrorPtr saveError;
          // The profile in memory is already the new one when saving fails; the caller then gets
          // the error instead of the account record.
          if (!self->updateKeychain(&saveError)) {
            callback(std::nullopt, saveError);
            return;
          }
          callback(response->users().front(), nullptr);
        });
  });
}

// Overwrites the profile with the first user of the answer; it does not merge. A text the server
// leaves empty becomes nullopt, so a display name removed on another device disappears here too.
void FIRUser::updateWithGetAccountInfoResponse(const FIRGetAccountInfoResponse& response) {
  if (response.users().empty()) return;  // the response refuses such answers
  const FIRGetAccountInfoResponseUser& user = response.users().front();
  userID_ = user.localID();
  email_ = nonEmptyText(user.email());
  emailVerified_ = user.emailVerified();
  displayName_ = nonEmptyText(user.displayName());
  photoURL_ = nonEmptyText(user.photoURL());
  phoneNumber_ = nonEmptyText(user.phoneNumber());
  // The hash itself is not kept; its presence tells that the account has a password.
  hasEmailPasswordCredential_ = !user.passwordHash().empty();
  metadata_ = std::make_shared<FIRUserMetadata>(user.creationDate(), user.lastLoginDate());
  // Built aside and moved in at the end, so providers missing from the answer drop out, and an
  // answer without a list leaves none. Of two entries with the same identifier the later one wins.
  std::map<std::string, std::shared_ptr<FIRUserInfoImpl>> providers;
  if (user.providerUserInfo()) {
    for (const auto& entry : *user.providerUserInfo()) {
      if (entry.providerID().empty()) {
        // Nothing to key it by: the map cannot hold it.
        FIRLogWarning(kFIRLoggerAuth, "I-AUT000103",
                      "A linked provider without a provider identifier was skipped.");
        continue;
      }
      providers[entry.providerID()] =
          FIRUserInfoImpl::userInfoWithGetAccountInfoResponseProviderUserInfo(entry);
    }
  }
  providerData_ = std::move(providers);
}

// Without a FIRAuth there is nowhere to save, and that counts as success. A user fresh from
// initWithCoder() is in this state until setAuth().
bool FIRUser::updateKeychain(os::ErrorPtr* error) {
  auto auth = auth_.lock();
  if (!auth) return true;
  return auth->updateKeychainWithUser(shared_from_this(), error);
}

// Signs the user out only for four codes that say the account or its token is no longer usable;
// other errors leave the user signed in, so a passing failure does not end the session. The domain
// is tested as well, because the same number can mean something else in another domain.
void FIRUser::signOutIfTokenIsInvalidWithError(const os::ErrorPtr& error) {
  if (!error) return;
  switch (error->code) {
    case FIRAuthErrorCodeUserDisabled:
    case FIRAuthErrorCodeUserNotFound:
    case FIRAuthErrorCodeInvalidUserToken:
    case FIRAuthErrorCodeUserTokenExpired:
      break;
    default:
      return;
  }
  if (error->domain != FIRAuthErrorDomain) return;
  FIRLogNotice(kFIRLoggerAuth, "I-AUT000016",
               "Invalid user token detected, user is automatically signed out.");
  if (auto auth = auth_.lock()) auth->signOutByForceWithUserID(userID_, nullptr);
}

// Only the error reaches the completion; the fetched record has already been applied to this user.
// An empty completion is allowed.
void FIRUser::reloadWithCompletion(FIRUserProfileChangeCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, completion] {
    self->getAccountInfoRefreshingCache(
        [completion](std::optional<FIRGetAccountInfoResponseUser>, os::ErrorPtr error) {
          if (completion) os::dispatch::asyncMain([completion, error] { completion(error); });
        });
  });
}

void FIRUser::getIDTokenWithCompletion(FIRTokenCallback completion) {
  getIDTokenForcingRefresh(false, std::move(completion));
}

// Takes the same path as the full result and passes on its token text. A fetched token that cannot
// be parsed therefore gives the malformed-token error and no token. The result callback already
// runs on the main queue and the completion is queued there again, so it runs one turn later.
void FIRUser::getIDTokenForcingRefresh(bool forceRefresh, FIRTokenCallback completion) {
  getIDTokenResultForcingRefresh(
      forceRefresh, [completion](std::shared_ptr<FIRAuthTokenResult> result, os::ErrorPtr error) {
        if (!completion) return;
        std::optional<std::string> token;
        if (result) token = result->token();
        os::dispatch::asyncMain([completion, token, error] { completion(token, error); });
      });
}

void FIRUser::getIDTokenResultWithCompletion(FIRAuthTokenResultCallback completion) {
  getIDTokenResultForcingRefresh(false, std::move(completion));
}

void FIRUser::getIDTokenResultForcingRefresh(bool forceRefresh,
                                             FIRAuthTokenResultCallback completion) {
  auto self = shared_from_this();
  FIRAuthGlobalWorkQueue()->async([self, forceRefresh, completion] {
    self->internalGetTokenForcingRefresh(forceRefresh, [completion](
                                                           const std::optional<std::string>& token,
                                                           const os::ErrorPtr& error) {
      std::shared_ptr<FIRAuthTokenResult> result;
      // Starts as the fetch error. When there is a token, parseIDToken() overwrites it, with null
      // on success.
      os::ErrorPtr outError = error;
      if (token) result = parseIDToken(*token, &outError);
      if (completion) {
        os::dispatch::asyncMain([completion, result, outError] { completion(result, outError); });
      }
    });
  });
}

// Splits the token at its dots, decodes the middle part and reads the claims from its JSON. The
// first and third parts are only counted. Each failure returns null and, if error is given, a
// malformed-token error that wraps the JSON error where there is one.
std::shared_ptr<FIRAuthTokenResult> FIRUser::parseIDToken(const std::string& token,
                                                          os::ErrorPtr* error) {
  if (error) *error = nullptr;
  auto fail = [&](os::ErrorPtr underlying) -> std::shared_ptr<FIRAuthTokenResult> {
    if (error) *error = FIRAuthErrorUtils::malformedJWTErrorWithToken(token, underlying);
    return nullptr;
  };
  std::vector<std::string> parts;
  // Empty pieces count: "a..b" gives three parts, "a.b" two, and a text without a dot one.
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail(nullptr);
  // The URL-safe alphabet turned into the standard one; characters outside
  // the alphabet are ignored, and the padding is made whole.
  std::string payload;
  // For example "eyJ-_w" becomes "eyJ+/w", six characters, and then takes "==" to reach eight.
  for (char c : parts[1]) {
    if (c == '_') c = '/';
    if (c == '-') c = '+';
    if (isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') payload += c;
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = os::Base64::decode(payload);
  if (!bytes || bytes->empty()) return fail(nullptr);
  os::ErrorPtr parseError;
  os::JSONReadOptions options;
  // Lets a bare value such as 42 through the parser; the object test below then turns it away
  // without an underlying error.
  options.allowFragments = true;
  os::Value claims = os::JSON::parse(*bytes, options, &parseError);
  if (parseError) return fail(parseError);
  // A payload that parses but is no object has no claims to read.
  if (!claims.isDictionary()) return fail(nullptr);
  // A claim that is missing or no number gives second 0 of 1970 instead of a failure. The text
  // "1700000000" counts as no number.
  auto date = [&](const char* key) {
    const os::Value* v = claims.find(key);
    return os::Date{v && v->isNumber() ? v->asDouble() : 0.0};
  };
  std::optional<std::string> provider;
  if (const os::Value* p = claims.find("sign_in_provider"); p && p->isString()) {
    provider = *p->getString();
  }
  return std::make_shared<FIRAuthTokenResult>(token, date("exp"), date("auth_time"), date("iat"),
                                              provider, *claims.getDictionary());
}

// Keys and value kinds must match what initWithCoder() reads, or users stored earlier come back
// with fields missing or not at all.
os::ArchiveNode FIRUser::encodeWithCoder() const {
  using os::ArchiveNode;
  ArchiveNode node = ArchiveNode::object(kFIRUserClassName);
  node.members["userID"] = ArchiveNode::of(os::Value(userID_));
  node.members["anonymous"] = ArchiveNode::of(os::Value(anonymous_));
  node.members["hasEmailPassword"] = ArchiveNode::of(os::Value(hasEmailPasswordCredential_));
  std::map<std::string, ArchiveNode, std::less<>> providers;
  for (const auto& [id, info] : providerData_) providers[id] = info->encodeWithCoder();
  node.members["providerData"] = ArchiveNode::dictionary(std::move(providers));
  // Absent values are written as the archive's null, as the platform does.
  auto text = [](const std::optional<std::string>& v) {
    return v ? ArchiveNode::of(os::Value(*v)) : ArchiveNode::null();
  };
  node.members["email"] = text(email_);
  node.members["phoneNumber"] = text(phoneNumber_);
  node.members["emailVerified"] = ArchiveNode::of(os::Value(emailVerified_));
  node.members["photoURL"] = photoURL_ ? ArchiveNode::url(*photoURL_) : ArchiveNode::null();
  node.members["displayName"] = text(displayName_);
  node.members["metadata"] = metadata_ ? metadata_->encodeWithCoder() : ArchiveNode::null();
  // Only an attached FIRAuth supplies the key; the user's own configuration is not consulted.
  auto auth = auth_.lock();
  node.members["APIKey"] = auth ? ArchiveNode::of(os::Value(auth->requestConfiguration()->APIKey()))
                                : ArchiveNode::null();
  node.members["tokenService"] = tokenService_->encodeWithCoder();
  return node;
}

// Returns null when the user ID or a decodable token service is missing, since a user is of no use
// without them. Other fields fall back to absent or false. The result has no FIRAuth yet;
// setAuth() attaches one.
FIRUserPtr FIRUser::initWithCoder(const os::ArchiveNode& coder) {
  auto userID = coder.string("userID");
  const os::ArchiveNode* serviceNode =
      coder.objectMember("tokenService", kFIRSecureTokenServiceClassName);
  if (!userID || !serviceNode) return nullptr;
  auto service = FIRSecureTokenService::initWithCoder(*serviceNode);
  if (!service) return nullptr;
  auto user = std::make_shared<FIRUser>(service);
  user->userID_ = *userID;
  // Presence is noted apart from the value, because a stored false and a missing flag are treated
  // differently below. With no flag, no password and one provider the user is not anonymous; with
  // no provider either, it is. A stored flag is taken as it stands.
  bool hasAnonymous = coder.member("anonymous") != nullptr;
  bool anonymous = coder.boolean("anonymous").value_or(false);
  bool hasPassword = coder.boolean("hasEmailPassword").value_or(false);
  user->hasEmailPasswordCredential_ = hasPassword;
  user->displayName_ = coder.string("displayName");
  user->photoURL_ = coder.urlText("photoURL");
  user->email_ = coder.string("email");
  user->phoneNumber_ = coder.string("phoneNumber");
  user->emailVerified_ = coder.boolean("emailVerified").value_or(false);
  if (const os::ArchiveNode* providers = coder.member("providerData");
      providers && providers->kind == os::ArchiveNode::Kind::Dictionary) {
    for (const auto& [id, entry] : providers->members) {
      // An entry of another kind or class is passed over, so one odd provider does not cost the
      // whole user.
      if (entry.kind != os::ArchiveNode::Kind::Object ||
          entry.className != kFIRUserInfoImplClassName) {
        continue;
      }
      user->providerData_[id] = FIRUserInfoImpl::initWithCoder(entry);
    }
  }
  // Archives written before the flag existed: anonymous when no provider is
  // linked.
  user->anonymous_ = (!hasAnonymous && !hasPassword) ? user->providerData_.empty() : anonymous;
  // Without this node the metadata from the constructor, which has no dates, stays in place.
  if (const os::ArchiveNode* metadata = coder.objectMember("metadata", kFIRUserMetadataClassName)) {
    user->metadata_ = FIRUserMetadata::initWithCoder(*metadata);
  }
  // Holds just the API key; configurationOf() falls back on it until a FIRAuth is attached.
  user->requestConfiguration_ =
      std::make_shared<FIRAuthRequestConfiguration>(coder.string("APIKey").value_or(""));
  return user;
}

// Names the user class and the three classes nested in its archive; a new nested class has to be
// added here as well. The set is made once and never destroyed, so the reference stays valid while
// other statics are torn down at exit.
const std::set<std::string>& FIRUser::allowedArchiveClasses() {
  static const std::set<std::string>& classes =
      *new std::set<std::string>{kFIRUserClassName, kFIRSecureTokenServiceClassName,
                                 kFIRUserInfoImplClassName, kFIRUserMetadataClassName};
  return classes;
}
