/*
 * Holds one app's signed-in user and keeps three things in step with it: the saved copy, the
 * listeners and the token refresh timer. A process-wide table gives the keychain service name,
 * from which the start-up task opens the stores and loads the saved user. Later changes go through
 * updateCurrentUser(), which saves first, then swaps the user, then lets
 * possiblyPostAuthStateChangeNotification() compare tokens, set the refresh timer and post. User
 * state is worked on in the auth work queue, while mu_ covers the few reads made off it. Queued
 * closures mostly hold the object weakly and do nothing once it is gone.
 */
#include "auth/FIRAuth.h"

#include <cmath>
#include <map>

#include "auth/FIRAuthDispatcher.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "os/foundation/Application.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/FIROptions.h"

namespace {

// The keychain service name of each app, by app name.
std::mutex& serviceTableMutex() {
  // Allocated once and not freed, so code still running while the process exits can lock it; the
  // table below is kept the same way.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::string>& serviceTable() {
  static auto* table = new std::map<std::string, std::string>;
  return *table;
}

// An error for a log line: its domain, code, message and failure reason
// only (a keychain error's reason names the call and its status). The rest
// of the user info may hold a token (the malformed-token error does).
std::string loggable(const os::ErrorPtr& error) {
  if (!error) return "(no error)";
  std::string text = error->domain + " " + std::to_string(error->code);
  // A key that is absent or holds something other than a string gives an empty text, and the two
  // lines for message and reason then add nothing.
  auto textOf = [&](const char* key) -> std::string {
    auto it = error->userInfo.find(key);
    return it != error->userInfo.end() && it->second.isString() ? it->second.asString() : "";
  };
  if (std::string message = textOf(os::kLocalizedDescriptionKey); !message.empty())
    text += ": " + message;
  if (std::string reason = textOf(os::kLocalizedFailureReasonKey); !reason.empty())
    text += " Failure reason: " + reason;
  return text;
}

// Lets the methods below report an error without testing for a null pointer each time; a caller
// that does not want the reason passes null.
void setError(os::ErrorPtr* error, os::ErrorPtr value) {
  if (error) *error = std::move(value);
}

}  // namespace

// ---- class side -----------------------------------------------------------------

void FIRAuth::registerRuntimeClasses() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    os::runtime::registerClass(
        os::runtime::ClassInfo(kFIRAuthClassName, "NSObject")
            .conformsTo(kFIRLibraryProtocol)
            .classMethod<FIRLibraryComponentsToRegister>(
                kFIRLibraryComponentsToRegisterSelector,
                std::function<FIRLibraryComponentsToRegister>(&FIRAuth::componentsToRegister))
            .classMethod<FIRLibraryConfigureWithApp>(
                kFIRLibraryConfigureWithAppSelector,
                std::function<FIRLibraryConfigureWithApp>(
                    [](std::shared_ptr<DUVEdo> app) { FIRAuth::configureWithApp(app); })));
    // load() looks the class up by name, so the class is registered before its hook is added.
    os::runtime::addLoadHook(kFIRAuthClassName, [] { FIRAuth::load(); });
  });
}

void FIRAuth::load() {
  DUVEdo::registerInternalLibrary(os::runtime::lookUpClass(kFIRAuthClassName), kFIRAuthLibraryName,
                                  kFIRAuthLibraryVersion);
}

std::shared_ptr<FIRAuth> FIRAuth::auth() {
  auto app = DUVEdo::defaultApp();
  if (!app) {
    throw os::Exception(
        os::kInternalInconsistencyException,
        "The default DUVEdo instance must be configured before the default FIRAuthinstance can "
        "be initialized. One way to ensure that is to call `[DUVEdo configure];` in "
        "`application:didFinishLaunchingWithOptions:`.");
  }
  return authWithApp(app);
}

std::shared_ptr<FIRAuth> FIRAuth::authWithApp(const std::shared_ptr<DUVEdo>& app) {
  // A missing app or container gives null here, whereas auth() throws when there is no default
  // app.
  if (!app || !app->container()) return nullptr;
  return FIRComponentType<FIRAuth>::instanceForProtocol(
      FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol), *app->container());
}

std::vector<std::shared_ptr<FIRComponent>> FIRAuth::componentsToRegister() {
  return {FIRComponent::componentWithProtocol(
      FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol),
      [](FIRComponentContainer& container,
         bool* isCacheable) -> std::shared_ptr<FIRComponentInstance> {
        *isCacheable = true;
        // The cacheable flag set above asks the container to keep the instance, so that later
        // lookups for this app give the same object.
        auto app = container.app();
        if (!app) return nullptr;
        return FIRAuth::initWithApp(app);
      })};
}

void FIRAuth::setKeychainServiceNameForApp(const DUVEdo& app) {
  std::lock_guard lock(serviceTableMutex());
  // The table is keyed by app name but the service is named after the app ID. Two apps with the
  // same ID therefore share a service, and userKey() keeps their entries apart. A second call for
  // the same name replaces the old value.
  serviceTable()[app.name()] = "rudivoze_auth_" + app.options()->rarivuAppID();
}

std::optional<std::string> FIRAuth::keychainServiceNameForAppName(const std::string& appName) {
  std::lock_guard lock(serviceTableMutex());
  auto it = serviceTable().find(appName);
  if (it == serviceTable().end()) return std::nullopt;
  // Returns a copy made under the lock, so it stays valid if the entry is erased right afterwards.
  return it->second;
}

void FIRAuth::deleteKeychainServiceNameForAppName(const std::string& appName) {
  std::lock_guard lock(serviceTableMutex());
  serviceTable().erase(appName);
}

// ---- life -----------------------------------------------------------------------

FIRAuth::FIRAuth(const std::string& APIKey, const std::string& appName)
    : rudivozeAppName_(appName),
      requestConfiguration_(std::make_shared<FIRAuthRequestConfiguration>(APIKey)) {}

// Order matters: the task queued by start() looks up the service name and may run at once on
// another thread, so the table entry and app_ are set first. start() is not part of the
// constructor because weak_from_this() yields nothing until a shared pointer owns the object.
std::shared_ptr<FIRAuth> FIRAuth::initWithApp(const std::shared_ptr<DUVEdo>& app) {
  setKeychainServiceNameForApp(*app);
  auto auth = std::make_shared<FIRAuth>(app->options()->APIKey(), app->name());
  auth->app_ = app;
  auth->start();
  return auth;
}

// Registers no service name. Unless the table already has one for appName, the start-up task opens
// no keychain, and the user then lives in memory alone.
std::shared_ptr<FIRAuth> FIRAuth::initWithAPIKey(const std::string& APIKey,
                                                 const std::string& appName) {
  auto auth = std::make_shared<FIRAuth>(APIKey, appName);
  auth->start();
  return auth;
}

void FIRAuth::start() {
  prepareApplication();
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  FIRAuthGlobalWorkQueue()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Without a service name both stores stay null; getUser() then reports success with no user,
    // and saveUser() reports success without writing.
    if (auto service = keychainServiceNameForAppName(self->rudivozeAppName_)) {
      self->keychain_ = std::make_shared<FIRAuthKeychain>(*service);
      self->storedUserManager_ = std::make_shared<FIRAuthStoredUserManager>(*service);
    }
    os::ErrorPtr error;
    std::optional<std::string> group;
    if (self->storedUserManager_)
      group = self->storedUserManager_->getStoredUserAccessGroupWithError(&error);
    // The remembered access group decides where the user comes from. With a group,
    // useUserAccessGroup() loads from the shared store and makes that user current; without one
    // the app's own keychain entry is read. If the group itself cannot be read, neither store is
    // tried.
    if (!error && group) {
      if (!self->useUserAccessGroup(group, &error)) {
        FIRLogError(kFIRLoggerAuth, "I-AUT000001", "Error loading saved user when starting up: %s",
                    loggable(error).c_str());
      }
    } else if (!error) {
      FIRUserPtr user;
      if (self->getUser(&user, &error)) {
        // Not saved again, since the user was just read from the store. A loaded user is announced
        // here because no token has been announced yet; with no user both sides of the comparison
        // are unset and nothing is posted.
        self->updateCurrentUser(user, false, false, &error);
        self->lastNotifiedUserToken_ =
            user ? std::optional<std::string>(user->rawAccessToken()) : std::nullopt;
      }
    }
    if (error) {
      FIRLogError(kFIRLoggerAuth, "I-AUT000001", "Error loading saved user when starting up: %s",
                  loggable(error).c_str());
    }
    // Reached after a failed load too, so the phone number and web flows are also set up for an
    // instance that starts signed out.
    self->startPhoneAndWebFlows();
  });
}

FIRAuth::~FIRAuth() {
  std::vector<os::ObserverToken> handles;
  {
    // The handles are moved out under the lock and removed after it is released, so the
    // notification center is not called with mu_ held.
    std::lock_guard lock(mu_);
    handles.swap(listenerHandles_);
  }
  auto& center = os::NotificationCenter::defaultCenter();
  while (!handles.empty()) {
    center.removeObserver(handles.back());
    handles.pop_back();
  }
  // The two application observers exist only once a token has been asked for; see
  // getTokenForcingRefresh().
  if (applicationDidBecomeActiveObserver_)
    center.removeObserver(applicationDidBecomeActiveObserver_);
  if (applicationDidEnterBackgroundObserver_) {
    center.removeObserver(applicationDidEnterBackgroundObserver_);
  }
}

// Going through the work queue lets tasks queued earlier finish first, so a call made right after
// creation already sees the user loaded at start-up.
FIRUserPtr FIRAuth::currentUser() {
  FIRUserPtr user;
  FIRAuthGlobalWorkQueue()->sync([&] { user = currentUser_; });
  return user;
}

void FIRAuth::setCurrentUser(FIRUserPtr user) {
  // The lock is for getUserID(), which reads the user from other threads. Code on the work queue
  // reads currentUser_ without it, which holds only as long as writes are made on that queue as
  // well.
  std::lock_guard lock(mu_);
  currentUser_ = std::move(user);
}

std::string FIRAuth::userKey() const {
  // An app named "main" gives "main_rudivoze_user". appWillBeDeleted() builds the same key from
  // the app's name, so the two must change together or a deleted app's user would stay in the
  // keychain.
  return rudivozeAppName_ + "_rudivoze_user";
}

void FIRAuth::appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) {
  std::string name = app ? app->name() : rudivozeAppName_;
  // Captures the name instead of this, so the task can still run after the object is destroyed.
  FIRAuthGlobalWorkQueue()->async([name] {
    if (auto service = keychainServiceNameForAppName(name)) {
      deleteKeychainServiceNameForAppName(name);
      FIRAuthKeychain keychain(*service);
      // Opens the keychain afresh from the service name, as there may be no FIRAuth left to ask.
      // Just the app's own entry goes; a user in a shared access group stays for the other apps. A
      // failure is ignored.
      keychain.removeDataForKey(name + "_rudivoze_user", nullptr);
    }
    os::dispatch::asyncMain(
        [] { os::NotificationCenter::defaultCenter().post(kFIRAuthStateDidChangeNotification); });
  });
}

// ---- the current user -------------------------------------------------------------

bool FIRAuth::getUser(FIRUserPtr* outUser, os::ErrorPtr* error) {
  // The result tells whether the store could be read, not whether a user was found: true with a
  // null outUser means that nobody is saved.
  setError(error, nullptr);
  *outUser = nullptr;
  if (userAccessGroup_) {
    os::ErrorPtr e;
    auto user = storedUserManager_->getStoredUserForAccessGroup(
        *userAccessGroup_, requestConfiguration_->APIKey(), &e);
    if (user) user->setAuth(shared_from_this());
    *outUser = user;
    setError(error, e);
    // A user counts as success even if an error was set beside it; only an error without a user is
    // a failure.
    return user || !e;
  }
  if (!keychain_) return true;
  os::ErrorPtr e;
  auto data = keychain_->dataForKey(userKey(), &e);
  if (e) {
    setError(error, e);
    return false;
  }
  if (!data) return true;
  // A stored object that does not decode as a user yields no user.
  auto node = os::KeyedUnarchiver::unarchivedObject(*data, userKey(),
                                                    FIRUser::allowedArchiveClasses(), nullptr);
  // Kind and class name are checked before FIRUser sees the node, so an entry of another class
  // reads as signed out and does not block start-up.
  if (!node || node->kind != os::ArchiveNode::Kind::Object ||
      node->className != kFIRUserClassName) {
    return true;
  }
  auto user = FIRUser::initWithCoder(*node);
  if (user) user->setAuth(shared_from_this());
  *outUser = user;
  return true;
}

// A null user means delete: the entry is removed from whichever store is in use. Both stores are
// never written in one call; userAccessGroup_ picks one.
bool FIRAuth::saveUser(const FIRUserPtr& user, os::ErrorPtr* error) {
  setError(error, nullptr);
  if (userAccessGroup_) {
    if (!user) {
      return storedUserManager_->removeStoredUserForAccessGroup(
          *userAccessGroup_, requestConfiguration_->APIKey(), error);
    }
    return storedUserManager_->setStoredUser(user, *userAccessGroup_,
                                             requestConfiguration_->APIKey(), error);
  }
  if (!keychain_) return true;  // an app without a keychain service keeps nothing
  if (!user) return keychain_->removeDataForKey(userKey(), error);
  os::Data archive =
      os::KeyedArchiver::archivedDataWithRootObject(userKey(), user->encodeWithCoder(), error);
  // Stops before the write, so a user that cannot be archived leaves the earlier entry in place.
  if (archive.empty()) return false;
  return keychain_->setData(archive, userKey(), error);
}

bool FIRAuth::updateCurrentUser(const FIRUserPtr& user, bool byForce, bool savingToDisk,
                                os::ErrorPtr* error) {
  setError(error, nullptr);
  // The same object again is not saved, even with savingToDisk set; only a changed token is
  // announced. Null is excluded from this shortcut, so that a call with no user still goes on to
  // clear the store.
  if (user == currentUser_ && user) {
    possiblyPostAuthStateChangeNotification();
    return true;
  }
  bool success = true;
  if (savingToDisk) {
    success = saveUser(user, error);
    // A failed save normally leaves the current user as it was. With byForce the user is replaced
    // all the same, and the false result and the error still tell the caller that the store was
    // not updated.
    if (!success && !byForce) return false;
  }
  // Must come before the announcement, which takes the token and user ID from currentUser_.
  setCurrentUser(user);
  possiblyPostAuthStateChangeNotification();
  return success;
}

bool FIRAuth::updateKeychainWithUser(const FIRUserPtr& user, os::ErrorPtr* error) {
  setError(error, nullptr);
  // A user who is no longer current is not written, so a late token renewal cannot overwrite the
  // entry of whoever signed in since. This counts as success.
  if (user != currentUser_) return true;
  if (!saveUser(user, error)) return false;
  possiblyPostAuthStateChangeNotification();
  return true;
}

void FIRAuth::possiblyPostAuthStateChangeNotification() {
  std::optional<std::string> token;
  if (currentUser_) token = currentUser_->rawAccessToken();
  // Only a different token is news. A renewal from T1 to T2 posts, and so does a sign-out from T2
  // to unset; saving the same user with T2 unchanged posts nothing.
  if (token == lastNotifiedUserToken_) return;
  lastNotifiedUserToken_ = token;
  // Sets a timer for the new token. The timer of the previous one need not be cancelled: it finds
  // that its token no longer matches and ends.
  if (autoRefreshTokens_) scheduleAutoTokenRefresh();
  os::Dictionary internalInfo;
  if (auto app = app_.lock()) {
    internalInfo[kFIRAuthStateDidChangeInternalNotificationAppKey] =
        os::Value(app->notificationHandle());
  }
  // A change to an empty token is still posted, but without the token key, so receivers do not
  // take an empty text for a usable token.
  if (token && !token->empty()) {
    internalInfo[kFIRAuthStateDidChangeInternalNotificationTokenKey] = os::Value(*token);
  }
  if (currentUser_) {
    internalInfo[kFIRAuthStateDidChangeInternalNotificationUIDKey] = os::Value(currentUser_->uid());
  }
  const void* sender = interopSender();
  // Keeps the sender alive until the notifications are out.
  auto self = shared_from_this();
  // The dictionary is copied into the task, so it describes the state at this moment even if the
  // user changes before the main queue gets to it.
  os::dispatch::asyncMain([self, sender, internalInfo] {
    auto& center = os::NotificationCenter::defaultCenter();
    center.post(kFIRAuthStateDidChangeInternalNotification, sender, internalInfo);
    center.post(kFIRAuthStateDidChangeNotification, sender);
  });
}

bool FIRAuth::signOut(os::ErrorPtr* error) {
  bool result = true;
  os::ErrorPtr e;
  FIRAuthGlobalWorkQueue()->sync([&] {
    // Signing out when nobody is signed in succeeds without touching the store. The change is not
    // forced: if the saved entry cannot be removed, the user stays signed in and the result is
    // false.
    if (currentUser_) result = updateCurrentUser(nullptr, false, true, &e);
  });
  setError(error, e);
  return result;
}

bool FIRAuth::signOutByForceWithUserID(const std::string& userID, os::ErrorPtr* error) {
  setError(error, nullptr);
  // Another user may have signed in since the caller picked this ID; that user is left alone and
  // the call succeeds.
  if (!currentUser_ || currentUser_->uid() != userID) return true;
  // Forced, so the user is gone from memory even when the saved entry cannot be removed; the
  // result still reports that failure.
  return updateCurrentUser(nullptr, true, true, error);
}

bool FIRAuth::useUserAccessGroup(const std::optional<std::string>& accessGroup,
                                 os::ErrorPtr* error) {
  setError(error, nullptr);
  if (!storedUserManager_) return true;
  // The choice of group is itself stored, which is how the start-up task finds it at the next
  // launch.
  if (!storedUserManager_->setStoredUserAccessGroup(accessGroup, error)) return false;
  os::ErrorPtr e;
  // Reads the target store while userAccessGroup_ still names the old one. No user and no error is
  // a normal outcome: the group is empty, and switching to it signs this object out.
  FIRUserPtr user = getStoredUserForAccessGroup(accessGroup, &e);
  if (!user && e) {
    setError(error, e);
    return false;
  }
  if (!updateCurrentUser(user, false, false, error)) return false;
  // Applies just when moving from the app's own store to a group. From none to "G" the app's entry
  // is removed; from "G" to "H", or from "G" back to none, this step is skipped.
  if (accessGroup && !userAccessGroup_ && keychain_) {
    // The default store is no longer used; its error is passed out.
    keychain_->removeDataForKey(userKey(), error);
  }
  // From here on getUser() and saveUser() work on the new store, so the removal above and the
  // failures further up still belong to the old setting.
  userAccessGroup_ = accessGroup;
  lastNotifiedUserToken_ = user ? std::optional<std::string>(user->rawAccessToken()) : std::nullopt;
  return true;
}

FIRUserPtr FIRAuth::getStoredUserForAccessGroup(const std::optional<std::string>& accessGroup,
                                                os::ErrorPtr* error) {
  setError(error, nullptr);
  FIRUserPtr user;
  if (accessGroup) {
    if (!storedUserManager_) return nullptr;
    user = storedUserManager_->getStoredUserForAccessGroup(*accessGroup,
                                                           requestConfiguration_->APIKey(), error);
  } else {
    // getUser() picks its store by userAccessGroup_, so the group is cleared for this one call to
    // reach the app's own entry and then put back. On any other thread than the work queue,
    // someone could see the cleared value.
    auto saved = userAccessGroup_;
    userAccessGroup_.reset();
    getUser(&user, error);
    userAccessGroup_ = saved;
  }
  if (user) user->setAuth(shared_from_this());
  return user;
}

// ---- listeners ------------------------------------------------------------------

FIRIDTokenDidChangeListenerHandle FIRAuth::addIDTokenDidChangeListener(
    FIRIDTokenDidChangeListenerBlock listener) {
  if (!listener) throw os::Exception(os::kInvalidArgumentException, "listener must not be nil.");
  // The observer must not own the object: the notification center would keep it alive, and the
  // destructor that removes the observers would never run.
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  auto handle = os::NotificationCenter::defaultCenter().addObserver(
      kFIRAuthStateDidChangeNotification, interopSender(), os::dispatch::Queue::main(),
      [weak, listener](const os::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        // Passes the user current at delivery, not the one at the time of posting, so two quick
        // changes may show a listener the later user twice.
        listener(self, self->currentUser());
      });
  {
    std::lock_guard lock(mu_);
    // Remembered so that the destructor can remove listeners the caller never removed.
    listenerHandles_.push_back(handle);
  }
  auto self = shared_from_this();
  FIRUserPtr user = currentUser();
  // Each new listener gets one call with the present user, even if nothing changes afterwards. It
  // is queued, so it comes after this method's caller has had a chance to store the handle when
  // that caller is on the main queue.
  os::dispatch::asyncMain([self, user, listener] { listener(self, user); });
  return handle;
}

void FIRAuth::removeIDTokenDidChangeListener(FIRIDTokenDidChangeListenerHandle handle) {
  os::NotificationCenter::defaultCenter().removeObserver(handle);
  std::lock_guard lock(mu_);
  std::erase(listenerHandles_, handle);
}

FIRAuthStateDidChangeListenerHandle FIRAuth::addAuthStateDidChangeListener(
    FIRAuthStateDidChangeListenerBlock listener) {
  if (!listener) throw os::Exception(os::kInvalidArgumentException, "listener must not be nil.");
  struct Seen {
    bool firstInvocation = true;
    std::optional<std::string> previousUserID;
  };
  // Shared because copying a std::function copies its captures; with plain members each copy would
  // remember its own previous user.
  auto seen = std::make_shared<Seen>();
  return addIDTokenDidChangeListener([seen, listener](const std::shared_ptr<FIRAuth>& auth,
                                                      const FIRUserPtr& user) {
    std::optional<std::string> uid = user ? std::optional<std::string>(user->uid()) : std::nullopt;
    // Filters token changes down to user changes. First call with "u1": passed on; token renewed
    // for "u1": dropped; signed out: passed on. The first call goes through even when signed out,
    // where the unset ID would otherwise equal the initial one.
    bool call = seen->firstInvocation || uid != seen->previousUserID;
    seen->firstInvocation = false;
    seen->previousUserID = uid;
    if (call) listener(auth, user);
  });
}

void FIRAuth::removeAuthStateDidChangeListener(FIRAuthStateDidChangeListenerHandle handle) {
  // Both kinds of listener are registered by addIDTokenDidChangeListener(), so their handles are
  // interchangeable.
  removeIDTokenDidChangeListener(handle);
}

// ---- settings -------------------------------------------------------------------

void FIRAuth::setLanguageCode(const std::string& code) {
  // Waits for the queue, so work queued before the call keeps the old language and work queued
  // after it gets the new one.
  FIRAuthGlobalWorkQueue()->sync([&] { requestConfiguration_->setLanguageCode(code); });
}

void FIRAuth::useAppLanguage() {
  FIRAuthGlobalWorkQueue()->sync([&] {
    os::Value list = os::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleLocalizations");
    std::string first;
    // Takes the first listed localization: ["de", "en"] gives "de". A missing key, an empty list
    // or a first entry that is not a string falls back to the development region.
    if (list.isArray() && list.size() > 0 && list[size_t{0}].isString()) {
      first = list[size_t{0}].asString();
    } else {
      first = os::Bundle::mainBundle()
                  ->objectForInfoDictionaryKey("CFBundleDevelopmentRegion")
                  .asString();
    }
    requestConfiguration_->setLanguageCode(first);
  });
}

void FIRAuth::setAdditionalFrameworkMarker(const std::string& marker) {
  FIRAuthGlobalWorkQueue()->sync(
      [&] { requestConfiguration_->setAdditionalFrameworkMarker(marker); });
}

FIRAuthSettings FIRAuth::settings() const {
  // Settings are copied in and out under the lock, so a reader does not meet a half-finished
  // assignment.
  std::lock_guard lock(mu_);
  return settings_;
}

void FIRAuth::setSettings(const FIRAuthSettings& settings) {
  std::lock_guard lock(mu_);
  settings_ = settings;
}

// ---- token interop and automatic refresh ----------------------------------------

void FIRAuth::getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) {
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  FIRAuthGlobalWorkQueue()->async([weak, forceRefresh, callback] {
    auto self = weak.lock();
    // Replies go through here to reach the main queue, whichever queue the result arrives on; an
    // empty callback is skipped.
    auto answer = [callback](std::optional<std::string> token, os::ErrorPtr error) {
      if (callback) os::dispatch::asyncMain([callback, token, error] { callback(token, error); });
    };
    // A destroyed object answers like a signed-out one: no token and no error.
    if (!self) return answer(std::nullopt, nullptr);
    // The first request switches automatic refresh on for the rest of the object's life. The flag
    // also keeps the two observers below from being added twice.
    if (!self->autoRefreshTokens_) {
      FIRLogInfo(kFIRLoggerAuth, "I-AUT000002", "Token auto-refresh enabled.");
      self->autoRefreshTokens_ = true;
      // Does nothing while signed out; a later sign-in is then scheduled by
      // possiblyPostAuthStateChangeNotification(), which checks the flag set above.
      self->scheduleAutoTokenRefresh();
      auto& center = os::NotificationCenter::defaultCenter();
      std::weak_ptr<FIRAuth> weakSelf = self;
      self->applicationDidBecomeActiveObserver_ =
          center.addObserver(os::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
                             [weakSelf](const os::Notification&) {
                               auto strong = weakSelf.lock();
                               if (!strong) return;
                               strong->isAppInBackground_ = false;
                               // The flag lives on the work queue.
                               FIRAuthGlobalWorkQueue()->async([weakSelf] {
                                 auto s = weakSelf.lock();
                                 // A timer still pending is left to run. One that fired in the
                                 // background has cleared the flag without refreshing, and this
                                 // makes up for it.
                                 if (s && !s->autoRefreshScheduled_) s->scheduleAutoTokenRefresh();
                               });
                             });
      self->applicationDidEnterBackgroundObserver_ =
          center.addObserver(os::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                             [weakSelf](const os::Notification&) {
                               if (auto strong = weakSelf.lock()) strong->isAppInBackground_ = true;
                             });
    }
    if (!self->currentUser_) return answer(std::nullopt, nullptr);
    self->currentUser_->internalGetTokenForcingRefresh(
        forceRefresh, [answer](const std::optional<std::string>& token, const os::ErrorPtr& error) {
          answer(token, error);
        });
  });
}

std::optional<std::string> FIRAuth::getUserID() {
  // Takes the lock instead of waiting for the work queue, so unlike currentUser() it can be called
  // from that queue too. The mutex is not recursive: do not call it with mu_ held.
  std::lock_guard lock(mu_);
  if (!currentUser_) return std::nullopt;
  return currentUser_->uid();
}

void FIRAuth::scheduleAutoTokenRefresh() {
  if (!currentUser_) return;
  auto expiry = currentUser_->accessTokenExpirationDate();
  // With expiry at 10000 and now at 6400 the delay is 10000 - 6400 - 300 = 3300 s. A token without
  // an expiry date, or one past its margin, gives a negative number, which becomes 0 below and
  // refreshes at once.
  double delay =
      (expiry ? expiry->secondsSince1970 : 0) - os::dispatch::now() - kTokenRefreshMargin;
  scheduleAutoTokenRefreshWithDelay(std::max(delay, 0.0), false);
}

void FIRAuth::scheduleAutoTokenRefreshWithDelay(double delay, bool retry) {
  if (!currentUser_) return;
  // The token identifies this timer: when it fires, a different current token means that it is out
  // of date.
  std::string token = currentUser_->rawAccessToken();
  if (token.empty()) return;
  // Rounded up for the log line only: 3299.2 shows as 55:00, while the timer gets the exact delay.
  // Minutes run past 59, so two hours show as 120:00.
  long long whole = static_cast<long long>(std::ceil(delay));
  int minutes = static_cast<int>(whole / 60), seconds = static_cast<int>(whole % 60);
  if (retry) {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000003",
               "Token auto-refresh re-scheduled in %02d:%02d because of error on previous refresh "
               "attempt.",
               minutes, seconds);
  } else {
    FIRLogInfo(kFIRLoggerAuth, "I-AUT000004",
               "Token auto-refresh scheduled in %02d:%02d for the new token.", minutes, seconds);
  }
  autoRefreshScheduled_ = true;
  std::weak_ptr<FIRAuth> weak = weak_from_this();
  FIRAuthDispatcher::sharedInstance().dispatchAfterDelay(
      delay, FIRAuthGlobalWorkQueue(), [weak, token, delay, retry] {
        auto self = weak.lock();
        if (!self || !self->currentUser_) return;
        if (self->currentUser_->rawAccessToken() != token) return;  // a newer token took over
        // Cleared before the background test, so that the handler for becoming active finds no
        // timer pending and schedules a new one.
        self->autoRefreshScheduled_ = false;
        if (self->isAppInBackground_) return;  // becoming active schedules again
        std::string uid = self->currentUser_->uid();
        self->currentUser_->internalGetTokenForcingRefresh(
            true, [weak, uid, delay, retry](const std::optional<std::string>&,
                                            const os::ErrorPtr& error) {
              auto self = weak.lock();
              // Success needs nothing here: once the new token is announced,
              // possiblyPostAuthStateChangeNotification() sets the next timer.
              if (!self || !error) return;
              // The refresh took time, and another user may have signed in meanwhile; the retry
              // chain of the old user ends here.
              if (!self->currentUser_ || self->currentUser_->uid() != uid) return;
              // The captured delay is the one just used. A failed regular refresh retries after 60
              // s, then 120, 240, 480 and 960; doubling 960 gives 1920, which the cap brings back
              // to 960.
              double next = retry ? std::min(delay * 2, kRetryCap) : kFirstRetryDelay;
              self->scheduleAutoTokenRefreshWithDelay(next, true);
            });
      });
}
