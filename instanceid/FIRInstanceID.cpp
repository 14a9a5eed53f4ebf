/*
 * Gives the app one instance identity and the push tokens issued under it. The component container
 * builds the object on first use, and start() must then create the token manager and the key pair
 * store before other calls rely on them. Token requests run in stages (check-in, cache lookup, key
 * pair load, token manager), hopping between the global and main queues with weak references in
 * between. Requests for the default token share one fetch with retries, whose state, together with
 * the APNS token, is guarded by mu_. Two notifications feed in from outside: one wipes the
 * identity, the other brings a new APNS token and refetches what it invalidates.
 */
#include "instanceid/FIRInstanceID.h"

#include <cmath>

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDStore.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIROptions.h"

namespace {

// Allocated once and deliberately left undeleted, so the mutex still works for code that runs
// while other statics are being destroyed at exit. It guards testInstance().
std::mutex& sharedMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Hold sharedMutex() while reading or writing the returned reference; the accessor itself takes no
// lock.
std::shared_ptr<FIRInstanceID>& testInstance() {
  static std::shared_ptr<FIRInstanceID>* instance = new std::shared_ptr<FIRInstanceID>;
  return *instance;
}

std::mutex& sandboxMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Empty means not worked out yet, which differs from a stored false. Callers hold sandboxMutex()
// for the whole check and fill.
std::optional<bool>& sandboxFlag() {
  static std::optional<bool> flag;
  return flag;
}

os::Dictionary objectInfo(os::Value object) {
  return {{kFIRInstanceIDNotificationObjectKey, std::move(object)}};
}

// Posted from the main queue, as the platform's as-soon-as-possible queue does.
void postSoon(std::string name, os::Dictionary userInfo) {
  // The closure owns the name and payload because the caller has usually returned by the time it
  // runs. Observers therefore run outside the caller's stack and outside its locks.
  os::dispatch::asyncMain([name = std::move(name), userInfo = std::move(userInfo)] {
    os::NotificationCenter::defaultCenter().post(name, nullptr, userInfo);
  });
}

// On the main thread the block runs inline, before this call returns; from other threads it is
// queued. Code after a call to onMain can't assume that the block is still to come.
void onMain(std::function<void()> block) {
  if (os::dispatch::isMainThread()) {
    block();
  } else {
    os::dispatch::asyncMain(std::move(block));
  }
}

// Looks the class up by name at run time, so this code needs no link-time dependency on messaging.
bool messagingPresent() {
  return os::runtime::lookUpClass(kFIRInstanceIDMessagingClassName) != nullptr;
}

}  // namespace

// ---- Registration ---------------------------------------------------------------

void FIRInstanceID::registerRuntimeClasses() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    os::runtime::registerClass(
        os::runtime::ClassInfo(kFIRInstanceIDClassName, "NSObject")
            .conformsTo(kFIRLibraryProtocol)
            .classMethod<FIRLibraryComponentsToRegister>(
                kFIRLibraryComponentsToRegisterSelector,
                std::function<FIRLibraryComponentsToRegister>(&FIRInstanceID::componentsToRegister))
            .classMethod<FIRLibraryConfigureWithApp>(
                kFIRLibraryConfigureWithAppSelector,
                std::function<FIRLibraryConfigureWithApp>(
                    [](std::shared_ptr<DUVEdo> app) { FIRInstanceID::configureWithApp(app); }))
            .classMethod<FIRInstanceIDSharedInstanceFn>(
                "instanceID", std::function<FIRInstanceIDSharedInstanceFn>(
                                  []() -> std::shared_ptr<FIRComponentInstance> {
                                    return FIRInstanceID::instanceID();
                                  }))
            .classMethod<FIRInstanceIDAppInstanceIDFn>(
                "appInstanceID:", std::function<FIRInstanceIDAppInstanceIDFn>(
                                      [](os::ErrorPtr* error) -> std::optional<std::string> {
                                        auto instance = FIRInstanceID::instanceID();
                                        // With no instance the error is left as the caller passed
                                        // it, so callers must test the returned value and not the
                                        // error alone.
                                        if (!instance) return std::nullopt;
                                        return instance->appInstanceID(error);
                                      })));
    // Added after the class registration above, because load() looks the class up by name.
    os::runtime::addLoadHook("FIRInstanceID", [] { FIRInstanceID::load(); });
  });
}

void FIRInstanceID::load() {
  DUVEdo::registerInternalLibrary(os::runtime::lookUpClass(kFIRInstanceIDClassName),
                                  kFIRInstanceIDLibraryName, FIRInstanceIDCurrentLibraryVersion());
}

std::vector<std::shared_ptr<FIRComponent>> FIRInstanceID::componentsToRegister() {
  auto protocol =
      FIRProtocol::of<FIRInstanceIDInstanceProvider>(kFIRInstanceIDInstanceProviderProtocol);
  return {FIRComponent::componentWithProtocol(
      protocol, FIRInstantiationTimingLazy, {},
      [](FIRComponentContainer&, bool* isCacheable) -> std::shared_ptr<FIRComponentInstance> {
        *isCacheable = true;
        // Setup can't move into the constructor: start() takes weak_from_this(), which stays empty
        // until a shared_ptr owns the object.
        auto instance = FIRInstanceID::initPrivately();
        instance->start();
        return instance;
      })};
}

// A test instance wins over the container. Otherwise the default app's container supplies the
// object, building it if needed, and the result is null while there is no default app or it has no
// container. The lock is released before the container is asked, so building an instance doesn't
// happen under sharedMutex().
std::shared_ptr<FIRInstanceID> FIRInstanceID::instanceID() {
  {
    std::lock_guard lock(sharedMutex());
    if (testInstance()) return testInstance();
  }
  auto app = DUVEdo::defaultApp();
  if (!app || !app->container()) return nullptr;
  return FIRComponentType<FIRInstanceID>::instanceForProtocol(
      FIRProtocol(kFIRInstanceIDInstanceProviderProtocol), *app->container());
}

// The instance is published before start(), so a lookup through instanceID() during setup finds
// this object and not the container's. It replaces an earlier test instance.
std::shared_ptr<FIRInstanceID> FIRInstanceID::instanceIDForTests() {
  auto instance = initPrivately();
  {
    std::lock_guard lock(sharedMutex());
    testInstance() = instance;
  }
  instance->start();
  return instance;
}

void FIRInstanceID::resetForTests() {
  std::lock_guard lock(sharedMutex());
  testInstance().reset();
}

void FIRInstanceID::configureWithApp(const std::shared_ptr<DUVEdo>& app) {
  if (!app || !app->isDefaultApp()) {
    FIRInstanceIDLoggerDebug(1002, "Rudivoze Instance ID only works with the default app.");
    return;
  }
  // This lookup is also what brings the lazy instance to life at app start. When a test instance
  // is set, the options go to that one.
  if (auto instance = instanceID()) instance->configureInstanceIDWithOptions(app->options(), app);
}

os::ErrorPtr FIRInstanceID::configureErrorWithReason(const std::string& reason) {
  return os::makeError(
      kFIRInstanceIDConfigurationErrorDomain, kFIRInstanceIDErrorCodeConfigurationFailed,
      {{os::kLocalizedDescriptionKey, os::Value("Configuration failed for service InstanceID.")},
       {os::kLocalizedFailureReasonKey, os::Value(reason.empty() ? "Unknown reason" : reason)}});
}

// Does not return: it sends the log when there is an app, then throws.
// configureInstanceIDWithOptions relies on this, as it dereferences the options right after its
// check.
void FIRInstanceID::exitWithReason(const std::string& reason, const std::shared_ptr<DUVEdo>& app) {
  if (app) {
    app->sendLogsWithServiceName("InstanceID", FIRInstanceIDCurrentLibraryVersion(),
                                 configureErrorWithReason(reason));
  }
  throw os::Exception(kFIRInstanceIDConfigurationErrorDomain,
                      "Could not configure Rudivoze InstanceID. " + reason);
}

// ---- Life ------------------------------------------------------------------------

std::shared_ptr<FIRInstanceID> FIRInstanceID::initPrivately() {
  return std::shared_ptr<FIRInstanceID>(new FIRInstanceID());
}

// The key is the same pointer that setupNotificationListeners registers as owner. The callbacks
// hold only weak references, so one that arrives during destruction finds no object and does
// nothing.
FIRInstanceID::~FIRInstanceID() {
  os::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
}

void FIRInstanceID::start() {
  // The lists the client keeps in its folder: what a kill left of their
  // writes and removals goes before anything reads or writes them.
  FIRInstanceIDStore::claimSubDirectory(kFIRInstanceIDSubDirectoryName,
                                        {std::string(kFIRInstanceIDCheckinFileName) + ".plist",
                                         FIRInstanceIDKeyPairStore::keyStoreFileName() + ".plist"});
  // The order matters. setupKeyPairManager may call the token manager, and the listeners come last
  // because their callbacks use both. It also means that a non-null keyPairStore_ implies a
  // non-null tokenManager_, which the request methods rely on when they check the store alone.
  setupTokenManager();
  setupKeyPairManager();
  setupNotificationListeners();
}

void FIRInstanceID::setupTokenManager() {
  tokenManager_ = FIRInstanceIDTokenManager::create();
}

void FIRInstanceID::setupKeyPairManager() {
  keyPairStore_ = std::make_shared<FIRInstanceIDKeyPairStore>();
  // Cached tokens were requested with the old key pair, so they are dropped with it. Otherwise the
  // cache lookup would keep handing them out under a new identity.
  if (keyPairStore_->invalidateKeyPairsIfNeeded()) {
    tokenManager_->deleteAllTokensLocallyWithHandler(nullptr);
  }
}

void FIRInstanceID::setupNotificationListeners() {
  auto& center = os::NotificationCenter::defaultCenter();
  const void* owner = this;
  // Clears earlier registrations of this object first, so a second call doesn't make each
  // notification arrive twice.
  center.removeObserver(owner);
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  center.addObserver(
      owner,
      [weakSelf](const os::Notification&) {
        if (auto self = weakSelf.lock()) self->notifyIdentityReset();
      },
      kFIRInstanceIDIdentityInvalidatedNotification);
  center.addObserver(
      owner,
      [weakSelf](const os::Notification& n) {
        if (auto self = weakSelf.lock()) self->notifyAPNSTokenIsSet(n);
      },
      kFIRInstanceIDAPNSTokenNotification);
}

void FIRInstanceID::configureInstanceIDWithOptions(const std::shared_ptr<FIROptions>& options,
                                                   const std::shared_ptr<DUVEdo>& app) {
  // Null options are folded into the empty sender case, so the lines after the check are reached
  // only with non-null options and a non-empty sender.
  std::string sender = options ? options->RCMSenderID() : std::string();
  if (sender.empty()) {
    FIRInstanceIDLoggerError(1000, "Rudivoze not set up correctly, nil or empty senderID.");
    exitWithReason("RCM_SENDER_ID must not be nil or empty.", app);
  }
  rcmSenderID_ = sender;
  rudivozeAppID_ = options->rarivuAppID();
  // In an app extension the two IDs are stored, but no default token fetch or check-in is started
  // from here.
  if (!GULAppEnvironmentUtil::isAppExtension()) didCompleteConfigure();
}

// With a cached token, that token is published at once and a refresh runs beside it if the policy
// asks for one. Without one, a fetch starts only when auto-init is on; the token() call that
// follows finds the fetch already pending and joins it, so no second request goes out.
void FIRInstanceID::didCompleteConfigure() {
  if (cachedTokenIfAvailable()) {
    if (tokenManager_->checkForTokenRefreshPolicy()) defaultTokenWithHandler(nullptr);
    setDefaultRCMToken(token());
  } else if (isRCMAutoInitEnabled()) {
    defaultTokenWithHandler(nullptr);
    setDefaultRCMToken(token());
  }
  if (isRCMAutoInitEnabled()) tokenManager_->authService()->scheduleCheckin(true);
}

// Without the messaging class the answer is false. Once the class exists the default is true, and
// only its own isAutoInitEnabled can turn that into false.
bool FIRInstanceID::isRCMAutoInitEnabled() const {
  auto cls = os::runtime::lookUpClass(kFIRInstanceIDMessagingClassName);
  if (!cls) return false;
  if (!os::runtime::respondsTo(cls, "messaging")) return true;
  if (auto fn = os::runtime::classMethod<bool()>(cls, "isAutoInitEnabled")) return fn();
  return true;
}

// ---- Tokens ------------------------------------------------------------------------

std::optional<std::string> FIRInstanceID::token() {
  if (rcmSenderID_.empty()) return std::nullopt;
  auto cached = cachedTokenIfAvailable();
  // The caller still gets nullopt on this call. The fetched token shows up through the
  // notifications or in a later call.
  if (!cached) defaultTokenWithHandler(nullptr);
  return cached;
}

std::optional<std::string> FIRInstanceID::cachedTokenIfAvailable() {
  // Covers calls made before start() or before configuration, when there is no manager to ask or
  // no sender to ask for.
  if (!tokenManager_ || rcmSenderID_.empty()) return std::nullopt;
  auto info =
      tokenManager_->cachedTokenInfoWithAuthorizedEntity(rcmSenderID_, kFIRInstanceIDDefaultScope);
  if (!info) return std::nullopt;
  return info->token();
}

// Checks the arguments, then goes through check-in, the cache, the key pair and finally the token
// manager. Each stage takes a weak reference again, so if this object goes away in between, the
// request is dropped and the handler is not called. Errors found here and cached tokens reach the
// handler on the main queue, after this method has returned.
void FIRInstanceID::tokenWithAuthorizedEntity(const std::string& entity, const std::string& scope,
                                              const os::Dictionary& options, TokenHandler handler) {
  if (!handler) {
    FIRInstanceIDLoggerError(3000, "Invalid nil handler.");
    return;
  }
  os::Dictionary tokenOptions = options;
  // Fills in the sandbox flag only if the caller gave an APNS token without saying which
  // environment it belongs to. It must happen before the cache comparison below, which builds its
  // APNS info from these options.
  if (tokenOptions.count(kFIRInstanceIDTokenOptionsAPNSKey) &&
      !tokenOptions.count(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey)) {
    tokenOptions[kFIRInstanceIDTokenOptionsAPNSIsSandboxKey] = os::Value(isSandboxApp());
  }
  // -1 marks a valid request, and the first matching test decides. An RCM scope with neither an
  // APNS token nor an entity therefore reports the missing APNS token, not the bad entity. The
  // order also keeps operator[] in the second test from inserting an empty entry, since a missing
  // key was caught by the first.
  int64_t invalid = -1;
  if (FIRInstanceIDIsValidRCMScope(scope) &&
      !tokenOptions.count(kFIRInstanceIDTokenOptionsAPNSKey)) {
    invalid = kFIRInstanceIDErrorCodeMissingAPNSToken;
  } else if (FIRInstanceIDIsValidRCMScope(scope) &&
             !tokenOptions[kFIRInstanceIDTokenOptionsAPNSKey].isData()) {
    invalid = kFIRInstanceIDErrorCodeInvalidRequest;
  } else if (entity.empty()) {
    invalid = kFIRInstanceIDErrorCodeInvalidAuthorizedEntity;
  } else if (scope.empty()) {
    invalid = kFIRInstanceIDErrorCodeInvalidScope;
  } else if (!keyPairStore_) {
    invalid = kFIRInstanceIDErrorCodeMissingKeyPair;
  }
  if (invalid != -1) {
    auto error = errorWithFIRInstanceIDErrorCode(invalid);
    os::dispatch::asyncMain([handler, error] { handler(std::nullopt, error); });
    return;
  }
  if (!rudivozeAppID_.empty()) {
    tokenOptions[kFIRInstanceIDTokenOptionsRudivozeAppIDKey] = os::Value(rudivozeAppID_);
  }
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  fetchCheckinInfoWithHandler([weakSelf, entity, scope, tokenOptions, handler](
                                  FIRInstanceIDCheckinPreferencesPtr, os::ErrorPtr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    if (error) {
      os::dispatch::asyncMain([handler, error] { handler(std::nullopt, error); });
      return;
    }
    auto cached = self->tokenManager_->cachedTokenInfoWithAuthorizedEntity(entity, scope);
    if (cached) {
      auto requested = FIRInstanceIDAPNSInfo::initWithTokenOptionsDictionary(tokenOptions);
      // A cached token counts only if it was made for the same APNS details: both sides have none,
      // or both have equal ones. A token cached with APNS info but requested without it goes on to
      // a new fetch.
      bool same = (!requested && !cached->APNSInfo()) ||
                  (requested && requested->isEqualToAPNSInfo(cached->APNSInfo()));
      if (same) {
        std::string token = cached->token();
        os::dispatch::asyncMain([handler, token] { handler(token, nullptr); });
        return;
      }
    }
    self->asyncLoadKeyPairWithHandler([weakSelf, entity, scope, tokenOptions, handler](
                                          FIRInstanceIDKeyPairPtr keyPair, os::ErrorPtr error) {
      auto self = weakSelf.lock();
      if (!self) return;
      // Whatever went wrong while loading, the caller sees the invalid key pair code. The handler
      // is called directly because asyncLoadKeyPairWithHandler already calls back on the main
      // queue.
      if (!keyPair || error) {
        handler(std::nullopt,
                errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPair));
        return;
      }
      self->tokenManager_->fetchNewTokenWithAuthorizedEntity(entity, scope, keyPair, tokenOptions,
                                                             handler);
    });
  });
}

// Follows the same stages as fetching, since the token manager needs the key pair for a deletion
// too, but requires no APNS token and skips the cache comparison.
void FIRInstanceID::deleteTokenWithAuthorizedEntity(const std::string& entity,
                                                    const std::string& scope,
                                                    ErrorHandler handler) {
  if (!handler) {
    FIRInstanceIDLoggerError(3001, "Invalid nil handler.");
    return;
  }
  int64_t invalid = -1;
  if (entity.empty()) {
    invalid = kFIRInstanceIDErrorCodeInvalidAuthorizedEntity;
  } else if (scope.empty()) {
    invalid = kFIRInstanceIDErrorCodeInvalidScope;
  } else if (!keyPairStore_) {
    invalid = kFIRInstanceIDErrorCodeMissingKeyPair;
  }
  if (invalid != -1) {
    auto error = errorWithFIRInstanceIDErrorCode(invalid);
    os::dispatch::asyncMain([handler, error] { handler(error); });
    return;
  }
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  fetchCheckinInfoWithHandler(
      [weakSelf, entity, scope, handler](FIRInstanceIDCheckinPreferencesPtr, os::ErrorPtr error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (error) {
          os::dispatch::asyncMain([handler, error] { handler(error); });
          return;
        }
        self->asyncLoadKeyPairWithHandler([weakSelf, entity, scope, handler](
                                              FIRInstanceIDKeyPairPtr keyPair, os::ErrorPtr error) {
          auto self = weakSelf.lock();
          if (!self) return;
          if (!keyPair || error) {
            handler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPair));
            return;
          }
          self->tokenManager_->deleteTokenWithAuthorizedEntity(
              entity, scope, keyPair, [weakSelf, entity, scope, handler](os::ErrorPtr error) {
                auto self = weakSelf.lock();
                // Only the sender's token in the default scope is the default token; deleting
                // another leaves it alone. It is cleared before the handler is queued, so
                // observers and the handler don't see the deleted token as current.
                if (self && !error && entity == self->rcmSenderID_ &&
                    scope == kFIRInstanceIDDefaultScope) {
                  self->setDefaultRCMToken(std::nullopt);
                }
                os::dispatch::asyncMain([handler, error] { handler(error); });
              });
        });
      });
}

void FIRInstanceID::getIDWithHandler(TokenHandler handler) {
  if (!handler) {
    FIRInstanceIDLoggerError(3003, "Invalid nil handler.");
    return;
  }
  if (!keyPairStore_) {
    auto error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingKeyPair);
    os::dispatch::asyncMain([handler, error] { handler(std::nullopt, error); });
    return;
  }
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  os::dispatch::Queue::global()->async([weakSelf, handler] {
    auto self = weakSelf.lock();
    if (!self) return;
    os::ErrorPtr error;
    auto identifier = self->keyPairStore_->appIdentityWithError(&error);
    // Called for its side effect: if no default token is cached, this starts fetching one. The
    // handler gets the identity without waiting for it.
    if (identifier) self->token();
    os::dispatch::asyncMain([handler, identifier, error] { handler(identifier, error); });
  });
}

void FIRInstanceID::instanceIDWithHandler(ResultHandler handler) {
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  // A null handler is checked only inside the callback, so such a call still looks up the identity
  // and can start the default token fetch. The result may be nullopt with a null error, for
  // example when this object is gone, so callers should test the result first.
  getIDWithHandler([weakSelf, handler](std::optional<std::string> identifier, os::ErrorPtr error) {
    auto self = weakSelf.lock();
    if (!handler) return;
    if (error || !identifier || !self) {
      handler(std::nullopt, error);
      return;
    }
    FIRInstanceIDResult result{*identifier, ""};
    if (auto cached = self->cachedTokenIfAvailable()) {
      result.token = *cached;
      handler(result, nullptr);
      return;
    }
    // getIDWithHandler has usually started this fetch already through token(). The handler is then
    // added to the pending one and no second request is made.
    self->defaultTokenWithHandler(
        [handler, result](std::optional<std::string> token, os::ErrorPtr error) mutable {
          if (error || !token) {
            handler(std::nullopt, error);
            return;
          }
          result.token = *token;
          handler(result, nullptr);
        });
  });
}

void FIRInstanceID::deleteIDWithHandler(ErrorHandler handler) {
  if (!handler) {
    FIRInstanceIDLoggerError(3004, "Invalid nil handler.");
    return;
  }
  // May call the handler before deleteIDWithHandler returns, as with a missing key pair store when
  // the caller is on the main thread.
  ErrorHandler onMainHandler = [handler](os::ErrorPtr error) {
    onMain([handler, error] { handler(error); });
  };
  if (!keyPairStore_) {
    onMainHandler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingKeyPair));
    return;
  }
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  asyncLoadKeyPairWithHandler(
      [weakSelf, onMainHandler](FIRInstanceIDKeyPairPtr keyPair, os::ErrorPtr error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!keyPair || error) {
          onMainHandler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPair));
          return;
        }
        // Tokens go first, while the key pair this call needs still exists. If it fails, the local
        // identity stays in place and the deletion can be tried again.
        self->tokenManager_->deleteAllTokensWithKeyPair(
            keyPair, [weakSelf, onMainHandler](os::ErrorPtr error) {
              auto self = weakSelf.lock();
              if (error || !self) {
                onMainHandler(error);
                return;
              }
              self->deleteIdentityWithHandler(onMainHandler);
            });
      });
}

// Works synchronously on the caller's thread and, unlike getIDWithHandler, doesn't start a token
// fetch.
std::optional<std::string> FIRInstanceID::appInstanceID(os::ErrorPtr* error) {
  if (!keyPairStore_) {
    if (error) *error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingKeyPair);
    return std::nullopt;
  }
  return keyPairStore_->appIdentityWithError(error);
}

// Uses tokenManager_ without a check, as do the accessors below, so start() must have run first.
void FIRInstanceID::fetchCheckinInfoWithHandler(FIRInstanceIDCheckinCompletion handler) {
  tokenManager_->authService()->fetchCheckinInfoWithHandler(std::move(handler));
}

bool FIRInstanceID::tryToLoadValidCheckinInfo() {
  auto prefs = tokenManager_->authService()->checkinPreferences();
  return prefs && prefs->hasValidCheckinInfo();
}

// Returns an empty string when there are no check-in preferences. It doesn't look at whether they
// are still valid; tryToLoadValidCheckinInfo answers that.
std::string FIRInstanceID::deviceAuthID() {
  auto prefs = tokenManager_->authService()->checkinPreferences();
  return prefs ? prefs->deviceID() : "";
}

std::string FIRInstanceID::secretToken() {
  auto prefs = tokenManager_->authService()->checkinPreferences();
  return prefs ? prefs->secretToken() : "";
}

std::string FIRInstanceID::versionInfo() {
  auto prefs = tokenManager_->authService()->checkinPreferences();
  return prefs ? prefs->versionInfo() : "";
}

void FIRInstanceID::setDefaultRCMToken(std::optional<std::string> token) {
  {
    std::lock_guard lock(mu_);
    // Only an equal, present token is skipped. Setting "A" over "A" posts nothing, while setting
    // nullopt posts even if the token was already empty.
    if (token && defaultRCMToken_ && *token == *defaultRCMToken_) return;
    defaultRCMToken_ = token;
  }
  postSoon(kFIRInstanceIDDefaultGCMTokenNotification,
           objectInfo(token ? os::Value(*token) : os::Value()));
}

std::optional<std::string> FIRInstanceID::defaultRCMToken() const {
  std::lock_guard lock(mu_);
  return defaultRCMToken_;
}

void FIRInstanceID::notifyIdentityReset() {
  deleteIdentityWithHandler(nullptr);
}

// Wipes in stages: local tokens, key pair, its creation time record, then the check-in. A failed
// stage stops the chain, with its error going to the handler if there is one. If this object
// disappears before the check-in reset starts, the chain ends without calling the handler.
void FIRInstanceID::deleteIdentityWithHandler(ErrorHandler handler) {
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  tokenManager_->deleteAllTokensLocallyWithHandler([weakSelf, handler](os::ErrorPtr error) {
    auto self = weakSelf.lock();
    if (!self) return;
    // Done before the error check, so the default token is withdrawn even when deleting the stored
    // tokens failed.
    self->setDefaultRCMToken(std::nullopt);
    if (error) {
      if (handler) handler(error);
      return;
    }
    self->keyPairStore_->deleteSavedKeyPairWithSubtype(
        "", [weakSelf, handler](os::ErrorPtr keyError) {
          auto self = weakSelf.lock();
          if (!self) return;
          os::ErrorPtr plistError;
          // Attempted even if deleting the key pair failed, so one error doesn't leave both
          // behind. When both fail, the key error is the one reported.
          self->keyPairStore_->removeKeyPairCreationTimePlistWithError(&plistError);
          if (keyError || plistError) {
            os::ErrorPtr underlying = keyError ? keyError : plistError;
            os::Dictionary info{{os::kUnderlyingErrorKey,
                                 os::Value(os::Dictionary{{"domain", os::Value(underlying->domain)},
                                                          {"code", os::Value(underlying->code)}})}};
            if (handler)
              handler(errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown, info));
            return;
          }
          self->tokenManager_->authService()->resetCheckinWithHandler(
              [weakSelf, handler](os::ErrorPtr resetError) {
                auto self = weakSelf.lock();
                if (resetError) {
                  if (handler) handler(resetError);
                  return;
                }
                // With auto-init on, a new identity's default token is requested half a second
                // later. The handler is told of success straight away and doesn't wait for that
                // token. The timer holds a weak reference, so it doesn't keep this object alive.
                if (self && self->isRCMAutoInitEnabled()) {
                  os::dispatch::afterMain(0.5, [weakSelf] {
                    if (auto s = weakSelf.lock()) s->defaultTokenWithHandler(nullptr);
                  });
                }
                if (handler) handler(nullptr);
              });
        });
  });
}

// Loads on the global queue and calls back on the main queue with either a key pair or an error,
// not both and not neither. If this object is gone before loading starts, the handler is not
// called.
void FIRInstanceID::asyncLoadKeyPairWithHandler(
    std::function<void(FIRInstanceIDKeyPairPtr, os::ErrorPtr)> handler) {
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  os::dispatch::Queue::global()->async([weakSelf, handler] {
    auto self = weakSelf.lock();
    if (!self) return;
    os::ErrorPtr error;
    auto keyPair = self->keyPairStore_->loadKeyPairWithError(&error);
    os::dispatch::asyncMain([handler, keyPair, error] {
      if (error) {
        FIRInstanceIDLoggerDebug(3002, "Failed to retreieve keyPair %s",
                                 error->localizedDescription().c_str());
        handler(nullptr, error);
      } else if (!keyPair) {
        handler(nullptr, errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidKeyPair));
      } else {
        handler(keyPair, nullptr);
      }
    });
  });
}

// ---- Default token -------------------------------------------------------------------

int FIRInstanceID::retryCountForDefaultToken() const {
  std::lock_guard lock(mu_);
  return retryCountForDefaultToken_;
}

std::optional<std::string> FIRInstanceID::APNSTupleString() const {
  std::lock_guard lock(mu_);
  return APNSTupleString_;
}

void FIRInstanceID::defaultTokenWithHandler(TokenHandler handler) {
  defaultTokenWithRetry(false, std::move(handler));
}

// At most one default fetch is meant to be pending, and a non-null defaultTokenFetchHandler_ marks
// it. Of three callers in a row, the first starts the request and the other two only add their
// handlers; one result then answers all three. A null handler still sets the mark.
void FIRInstanceID::defaultTokenWithRetry(bool retry, TokenHandler handler) {
  bool startFetch;
  std::optional<os::Data> apnsToken;
  int64_t apnsType;
  {
    std::lock_guard lock(mu_);
    // A retry has to start despite the mark, which stays set between attempts so that the waiting
    // handlers are kept.
    startFetch = retry || !defaultTokenFetchHandler_;
    if (!defaultTokenFetchHandler_) {
      defaultTokenFetchHandler_ =
          std::make_shared<FIRInstanceIDCombinedHandler<std::optional<std::string>>>();
    }
    if (handler) defaultTokenFetchHandler_->addHandler(handler);
    // Token and type are copied under one lock, so a notification arriving now can't pair a new
    // token with an old type.
    apnsToken = apnsTokenData_;
    apnsType = apnsTokenType_;
  }
  if (!startFetch) return;
  os::Dictionary options;
  bool hadMessaging = messagingPresent();
  if (hadMessaging && apnsToken) {
    // Type 1 means sandbox, 0 leaves the choice to isSandboxApp(), and other values, such as 2,
    // mean production. notifyAPNSTokenIsSet must use the same mapping, or the tuples compared
    // after the fetch would keep differing and cause endless refetching.
    bool sandbox = apnsType == 1 ? true : apnsType != 0 ? false : isSandboxApp();
    options[kFIRInstanceIDTokenOptionsAPNSKey] = os::Value(*apnsToken);
    options[kFIRInstanceIDTokenOptionsAPNSIsSandboxKey] = os::Value(sandbox);
  }
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  tokenWithAuthorizedEntity(
      rcmSenderID_, kFIRInstanceIDDefaultScope, options,
      [weakSelf, options, hadMessaging](std::optional<std::string> token, os::ErrorPtr error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (error || !token) {
          if (!error) error = errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown);
          FIRInstanceIDLoggerError(3009, "Failed to fetch default token %s",
                                   error->localizedDescription().c_str());
          // Posted for each failed attempt, whereas the waiting handlers hear of a failure only
          // once the retries are used up.
          postSoon(kFIRInstanceIDDefaultGCMTokenFailNotification,
                   objectInfo(os::Value(os::Dictionary{{"domain", os::Value(error->domain)},
                                                       {"code", os::Value(error->code)}})));
          int count;
          {
            std::lock_guard lock(self->mu_);
            self->retryCountForDefaultToken_ =
                std::min(self->retryCountForDefaultToken_ + 1, maxRetryCountForDefaultToken());
            // Read from the field while the lock is held, because the getter takes mu_ as well.
            count = self->retryCountForDefaultToken_;
          }
          if (count >= maxRetryCountForDefaultToken()) {
            FIRInstanceIDLoggerError(
                3007, "Failed to retrieve the default RCM token after %ld retries", long(count));
            self->performDefaultTokenHandlerWithToken(std::nullopt, error);
          } else {
            self->retryGetDefaultTokenAfter(double(self->retryIntervalToFetchDefaultToken()));
          }
          return;
        }
        std::optional<std::string> usedTuple;
        if (auto it = options.find(kFIRInstanceIDTokenOptionsAPNSKey);
            it != options.end() && it->second.isData()) {
          usedTuple = FIRInstanceIDAPNSTupleStringForTokenAndServerType(
              *it->second.getData(),
              options.at(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey).asBool());
        }
        auto current = self->APNSTupleString();
        // Catches an APNS token that arrived or changed during the fetch. If the request went out
        // without one and a tuple is now set, the two differ, so this result is dropped and a new
        // fetch starts at once with the handlers still waiting. hadMessaging is needed because
        // without messaging the options carry no APNS token, and the mismatch would repeat
        // forever.
        if ((usedTuple || current) && usedTuple != current && hadMessaging) {
          self->retryGetDefaultTokenAfter(0);
          FIRInstanceIDLoggerDebug(3016,
                                   "Received APNS token while fetching default token. Refetching "
                                   "default token.");
          return;
        }
        FIRInstanceIDLoggerInfo(3010, "Successfully fetched default token.");
        FIRInstanceIDLoggerDebug(3008, "Got default token %s", kFIRInstanceIDRedactedMark);
        // Must be read before the new token is stored, or the two would be equal and the refresh
        // notification would not go out. Going from "A" to "B" posts it; getting "A" again
        // doesn't.
        auto previous = self->defaultRCMToken();
        self->setDefaultRCMToken(token);
        if (!token->empty() && previous != token) {
          postSoon(kFIRInstanceIDTokenRefreshNotification, objectInfo(os::Value(*token)));
        }
        self->performDefaultTokenHandlerWithToken(token, nullptr);
      });
}

void FIRInstanceID::performDefaultTokenHandlerWithToken(std::optional<std::string> token,
                                                        os::ErrorPtr error) {
  std::shared_ptr<FIRInstanceIDCombinedHandler<std::optional<std::string>>> pending;
  {
    std::lock_guard lock(mu_);
    // Taking the handler out under the lock ends the pending state, and it runs only after the
    // lock is released. A callback can therefore ask for the default token again, which locks mu_
    // and begins a new fetch.
    pending = std::move(defaultTokenFetchHandler_);
    defaultTokenFetchHandler_.reset();
  }
  if (pending) pending->combinedHandler()(token, error);
}

void FIRInstanceID::retryGetDefaultTokenAfter(double seconds) {
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  os::dispatch::afterMain(seconds, [weakSelf] {
    // Passes true because the pending handler is still set; a plain request would merely join it
    // and nothing would be sent.
    if (auto self = weakSelf.lock()) self->defaultTokenWithRetry(true, nullptr);
  });
}

int64_t FIRInstanceID::retryIntervalToFetchDefaultToken() const {
  int n = retryCountForDefaultToken();
  if (n >= maxRetryCountForDefaultToken()) return maxRetryIntervalForDefaultTokenInSeconds();
  // The delay grows by a linear and a doubling part: the third failure waits three minimum
  // intervals plus 8 seconds, up to the maximum. The early return above keeps the shift count
  // below the retry limit.
  int64_t interval = int64_t(n) * minIntervalForDefaultTokenRetry() + (int64_t(1) << n);
  return std::min<int64_t>(interval, maxRetryIntervalForDefaultTokenInSeconds());
}

void FIRInstanceID::notifyAPNSTokenIsSet(const os::Notification& notification) {
  auto it = notification.userInfo.find(kFIRInstanceIDNotificationObjectKey);
  if (it == notification.userInfo.end() || !it->second.isData()) {
    const char* cls = it == notification.userInfo.end() ? "nil" : it->second.className();
    FIRInstanceIDLoggerDebug(2002, "Invalid APNS token type %s", cls);
    return;
  }
  os::Data token = *it->second.getData();
  int64_t type = 0;
  if (auto t = notification.userInfo.find(kFIRInstanceIDAPNSTokenTypeKey);
      t != notification.userInfo.end()) {
    type = t->second.asInt64(0);
  }
  bool sandbox;
  {
    std::lock_guard lock(mu_);
    // Compares the token bytes only, so the same token sent with a different type is ignored too.
    if (apnsTokenData_ && *apnsTokenData_ == token) {
      FIRInstanceIDLoggerDebug(3011, "Trying to reset APNS token to the same value. Will return");
      return;
    }
  }
  // Worked out between the two locked sections, because isSandboxApp() may read the provisioning
  // profile from disk and mu_ should not be held for that.
  sandbox = type == 1 ? true : type != 0 ? false : isSandboxApp();
  {
    std::lock_guard lock(mu_);
    // The three fields change together, so a fetch that starts now sees a token, type and tuple
    // that belong to each other.
    apnsTokenType_ = type;
    apnsTokenData_ = token;
    APNSTupleString_ = FIRInstanceIDAPNSTupleStringForTokenAndServerType(token, sandbox);
  }
  auto invalidated = tokenManager_->updateTokensToAPNSDeviceToken(token, sandbox);
  if (invalidated.empty()) return;
  std::weak_ptr<FIRInstanceID> weakSelf = weak_from_this();
  asyncLoadKeyPairWithHandler(
      [weakSelf, invalidated, token, sandbox](FIRInstanceIDKeyPairPtr keyPair, os::ErrorPtr) {
        auto self = weakSelf.lock();
        if (!self) return;
        os::Dictionary options{{kFIRInstanceIDTokenOptionsAPNSKey, os::Value(token)},
                               {kFIRInstanceIDTokenOptionsAPNSIsSandboxKey, os::Value(sandbox)}};
        if (!self->rudivozeAppID_.empty()) {
          options[kFIRInstanceIDTokenOptionsRudivozeAppIDKey] = os::Value(self->rudivozeAppID_);
        }
        auto defaultToken = self->defaultRCMToken();
        for (const auto& info : invalidated) {
          // The default token goes through the shared fetch, which brings retries and
          // notifications and loads the key pair itself. The others are fetched directly and need
          // the key pair loaded here; without it they are skipped.
          if (defaultToken && info->token() == *defaultToken) {
            self->defaultTokenWithHandler(nullptr);
          } else if (keyPair) {
            self->tokenManager_->fetchNewTokenWithAuthorizedEntity(
                info->authorizedEntity(), info->scope(), keyPair, options,
                [](std::optional<std::string>, os::ErrorPtr) {});
          }
        }
      });
}

// ---- Push environment ------------------------------------------------------------------

bool FIRInstanceID::isSandboxApp() {
  // The lock is held while the answer is computed, so concurrent first callers wait and the
  // profile is read once. isProductionApp() must not call back into this method, since the mutex
  // is not recursive.
  std::lock_guard lock(sandboxMutex());
  if (!sandboxFlag()) sandboxFlag() = !isProductionApp();
  return *sandboxFlag();
}

void FIRInstanceID::resetSandboxFlagForTests() {
  std::lock_guard lock(sandboxMutex());
  sandboxFlag().reset();
}

void FIRInstanceID::logAPNSConfigurationError(const std::string& message) {
  if (messagingPresent()) {
    FIRInstanceIDLoggerError(3014, "%s", message.c_str());
  } else {
    FIRInstanceIDLoggerDebug(3015, "%s", message.c_str());
  }
}

// Every unclear case counts as production: a simulator, a store install, an unreadable or
// unparsable profile, or no environment entry. Only a profile that says "development" gives false,
// which makes isSandboxApp() true.
bool FIRInstanceID::isProductionApp() {
  if (auto util = os::runtime::lookUpClass(kFIRInstanceIDEnvironmentUtilClassName)) {
    if (auto isSimulator = os::runtime::classMethod<bool()>(util, "isSimulator");
        isSimulator && isSimulator()) {
      logAPNSConfigurationError(
          "Running InstanceID on a simulator doesn't have APNS. Use prod profile by default.");
      return true;
    }
    if (auto fromStore = os::runtime::classMethod<bool()>(util, "isFromAppStore");
        fromStore && fromStore()) {
      return true;
    }
  }
  std::string path =
      os::FileManager::join(os::Bundle::mainBundle()->bundlePath(), "embedded.mobileprovision");
  os::ErrorPtr readError;
  auto raw = os::FileManager::readFile(path, &readError);
  if (!raw || raw->empty()) {
    logAPNSConfigurationError("Error while reading embedded mobileprovision " +
                              (readError ? readError->localizedDescription() : std::string()));
    return true;
  }
  // The plist sits inside binary data. NUL and non-ASCII bytes become dots, one for one, so the
  // text can be searched and its offsets match the file. A two-byte character inside the plist
  // turns into two dots.
  std::string text(raw->size(), '.');
  for (size_t i = 0; i < raw->size(); ++i) {
    uint8_t b = (*raw)[i];
    if (b != 0 && b < 0x80) text[i] = char(b);
  }
  size_t start = text.find("<plist");
  if (start == std::string::npos || start == 0) return true;
  size_t end = text.find("</plist>", start);
  // The cut stops before the closing tag, which is then added back, so a profile that lacks the
  // tag gets one as well. In "..<plist>A</plist>.." start is 2 and end is 10, which yields
  // "<plist>A" plus the tag.
  std::string plistText =
      text.substr(start, end == std::string::npos ? std::string::npos : end - start) + "</plist>";
  if (plistText.empty()) {
    logAPNSConfigurationError("Couldn't read plist fetched from embedded mobileprovision");
    return true;
  }
  os::ErrorPtr parseError;
  os::Value plist =
      os::PropertyList::read(os::Data(plistText.begin(), plistText.end()), &parseError);
  if (parseError || !plist.isDictionary()) {
    logAPNSConfigurationError("Error while converting assumed plist to dict " +
                              (parseError ? parseError->localizedDescription() : std::string()));
    return true;
  }
  // Affects the log only; the environment entry below decides the result.
  if (plist.find("ProvisionedDevices")) {
    FIRInstanceIDLoggerDebug(3012,
                             "Provisioning profile has specifically provisioned devices, most "
                             "likely a Dev profile.");
  }
  std::string environment = plist["Entitlements"]["aps-environment"].asString();
  FIRInstanceIDLoggerDebug(3013, "APNS Environment in profile: %s", environment.c_str());
  if (environment.empty()) {
    logAPNSConfigurationError(
        "No aps-environment set. If testing on a device APNS is not correctly configured. Please "
        "recheck your provisioning profiles. If testing on a simulator this is fine since APNS "
        "doesn't work on the simulator.");
    return true;
  }
  return environment != "development";
}
