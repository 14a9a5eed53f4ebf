/*
 * Fronts the client's stored state: checkin preferences and tokens are handed to two separate
 * stores, and the client's folders under application support are made, tidied and removed here.
 * Construction goes through the init functions, which set both stores and the delegate and then
 * look for signs of a fresh install. On a fresh install old checkin preferences are removed and
 * the delegate is given them. Folder work goes through folders held open, and entries that are not
 * the client's own are logged and kept rather than deleted.
 */
#include "instanceid/FIRInstanceIDStore.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "instanceid/FIRInstanceIDLogger.h"
#include "instanceid/FIRInstanceIDUtilities.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace {

// Removes what the client made in `folder`: each file of its own, and each
// folder of its own once emptied the same way. Anything else is never
// removed: it is moved aside where it stands and named in one line, and
// the folders that hold it stay. False (and `error`, of the first entry
// that stays) when anything stays.
bool emptyOwnFolder(const os::HeldFolder& folder, os::ErrorPtr* error) {
  // A listing that failed removes nothing: everything stays.
  auto entries = folder.list();
  // The error of the listing is passed on unchanged, and the caller then leaves the folder itself
  // in place.
  if (!entries.isHere()) {
    entries.passError(error);
    return false;
  }
  bool emptied = true;
  // Keeps the error of the first entry that stays; later ones only leave `emptied` false. The loop
  // goes on either way, so one stubborn entry does not keep the others from being removed.
  auto stays = [&](const os::ErrorPtr& why) {
    if (emptied && error) *error = why;
    emptied = false;
  };
  for (const os::OwnEntry& entry : *entries) {
    os::ErrorPtr entryError;
    if (entry.isFolder()) {
      auto inner = folder.openFolder(entry.name);
      if (inner.isHere()) {
        // The inner folder is removed only if everything in it went. When something stayed, the
        // error from inside it becomes this entry's error and is carried upwards.
        if (emptyOwnFolder(*inner, &entryError) && folder.removeFolder(entry.name, &entryError)) {
          continue;
        }
        stays(entryError);
        continue;
      }
      // Anything but a folder there now is looked at below as the entry it is.
      if (!inner.isNotOurs()) {
        // A folder that vanished since the listing needs no work; one that could not be opened for
        // another reason stays and is counted.
        if (!inner.isAbsent()) stays(inner.error());
        continue;
      }
    }
    std::string movedTo;
    if (folder.removeOwnFile(entry.name, os::NotOursThere::MoveAside, &movedTo, &entryError)) {
      continue;
    }
    // The kind is non-empty when the entry was refused for what it is, and empty for an ordinary
    // system error. That choice decides between the log lines below and a plain ENOENT, which
    // means the entry is already gone.
    const std::string kind = os::fileKind(entryError);
    if (kind.empty() && os::posixCode(entryError) == ENOENT) continue;  // gone meanwhile
    if (!movedTo.empty()) {
      FIRInstanceIDLoggerError(13004,
                               "%s is %s, not a file of the app's own; it is not removed, and is "
                               "moved aside, as it is, to %s",
                               folder.pathOf(entry.name).c_str(), kind.c_str(), movedTo.c_str());
    } else if (!kind.empty()) {
      FIRInstanceIDLoggerError(13004,
                               "%s is %s, not a file of the app's own; it is not removed, and is "
                               "left as it is",
                               folder.pathOf(entry.name).c_str(), kind.c_str());
    }
    // Reached after a move aside too: the entry still lies in this folder under its new name, so
    // the folder is not empty and must not be removed.
    stays(entryError);
  }
  return emptied;
}

}  // namespace

std::shared_ptr<FIRInstanceIDStore> FIRInstanceIDStore::initWithDelegate(
    std::weak_ptr<FIRInstanceIDStoreDelegate> delegate) {
  return initWithCheckinStore(std::make_shared<FIRInstanceIDCheckinStore>(
                                  kFIRInstanceIDCheckinFileName, kFIRInstanceIDSubDirectoryName),
                              FIRInstanceIDTokenStore::defaultStore(), std::move(delegate));
}

std::shared_ptr<FIRInstanceIDStore> FIRInstanceIDStore::initWithCheckinStore(
    std::shared_ptr<FIRInstanceIDCheckinStore> checkinStore,
    std::shared_ptr<FIRInstanceIDTokenStore> tokenStore,
    std::weak_ptr<FIRInstanceIDStoreDelegate> delegate) {
  std::shared_ptr<FIRInstanceIDStore> store(new FIRInstanceIDStore());
  store->checkinStore_ = std::move(checkinStore);
  store->tokenStore_ = std::move(tokenStore);
  store->delegate_ = std::move(delegate);
  // Has to come last: it uses the checkin store and the delegate set above, and its
  // weak_from_this() works only once a shared_ptr owns the store.
  store->resetCredentialsIfNeeded();
  return store;
}

// Detects a fresh install by a mismatch: the checkin plist is missing while checkin preferences
// can still be read. With the plist in place, only the migration of the stored item is started.
void FIRInstanceIDStore::resetCredentialsIfNeeded() {
  // A list that could not be looked at is no fresh install: nothing stored
  // is removed for it.
  os::ErrorPtr lookError;
  // The call fills lookError before the right side of || reads it, so a failed look takes the same
  // branch as a plist that is there.
  if (checkinStore_->hasCheckinPlist(&lookError) || lookError) {
    checkinStore_->migrateCheckinItemIfNeeded();
    return;
  }
  os::ErrorPtr readError;
  auto old = checkinStore_->cachedCheckinPreferences(&readError);
  // With no old preferences there is nothing to remove and no registration to tell the delegate
  // about.
  if (!old) return;
  std::weak_ptr<FIRInstanceIDStore> weakSelf = weak_from_this();
  auto delegate = delegate_;
  // `old` is captured so that the device ID and secret are still at hand after the stored copy is
  // gone. The store and the delegate are held weakly, so a pending removal keeps neither of them
  // alive.
  checkinStore_->removeCheckinPreferencesWithHandler([weakSelf, delegate, old](os::ErrorPtr error) {
    if (!error) {
      FIRInstanceIDLoggerDebug(13002,
                               "Removed cached checkin preferences from Keychain because this is a "
                               "fresh install.");
    } else {
      FIRInstanceIDLoggerError(13003,
                               "Couldn't remove cached checkin preferences for a fresh install. "
                               "Error: %s",
                               error->localizedDescription().c_str());
    }
    // Runs whether or not the removal succeeded. Both values must be non-empty, and the delegate
    // is called only if it and the store still exist.
    if (!old->deviceID().empty() && !old->secretToken().empty()) {
      FIRInstanceIDLoggerDebug(13006, "App reset detected. Will delete server registrations.");
      auto self = weakSelf.lock();
      if (auto d = delegate.lock(); d && self)
        d->storeDidDeleteRCMScopedTokensForCheckin(*self, old);
    } else {
      FIRInstanceIDLoggerDebug(13009,
                               "App reset detected but no valid checkin auth preferences found. "
                               "Will not delete server registrations.");
    }
  });
}

FIRInstanceIDTokenInfoPtr FIRInstanceIDStore::tokenInfoWithAuthorizedEntity(
    const std::string& entity, const std::string& scope) {
  // An empty entity or scope names no token, so the token store is not asked.
  if (entity.empty() || scope.empty()) return nullptr;
  return tokenStore_->tokenInfoWithAuthorizedEntity(entity, scope);
}

std::vector<FIRInstanceIDTokenInfoPtr> FIRInstanceIDStore::cachedTokenInfos() {
  return tokenStore_->cachedTokenInfos();
}

void FIRInstanceIDStore::saveTokenInfo(const FIRInstanceIDTokenInfoPtr& info,
                                       FIRInstanceIDKeychainHandler handler) {
  tokenStore_->saveTokenInfo(info, std::move(handler));
}

void FIRInstanceIDStore::removeCachedTokenWithAuthorizedEntity(const std::string& entity,
                                                               const std::string& scope) {
  // Without this check an empty field would reach the token store as part of a deletion; it is
  // logged and nothing is removed.
  if (entity.empty() || scope.empty()) {
    FIRInstanceIDLoggerError(13012, "Will not delete token with invalid entity: %s, scope: %s",
                             entity.c_str(), scope.c_str());
    return;
  }
  tokenStore_->removeTokenWithAuthorizedEntity(entity, scope);
}

void FIRInstanceIDStore::removeAllCachedTokensWithHandler(FIRInstanceIDKeychainHandler handler) {
  tokenStore_->removeAllTokensWithHandler(std::move(handler));
}

void FIRInstanceIDStore::saveCheckinPreferences(
    const FIRInstanceIDCheckinPreferencesPtr& preferences, FIRInstanceIDKeychainHandler handler) {
  checkinStore_->saveCheckinPreferences(preferences, std::move(handler));
}

FIRInstanceIDCheckinPreferencesPtr FIRInstanceIDStore::cachedCheckinPreferences(
    os::ErrorPtr* error) {
  return checkinStore_->cachedCheckinPreferences(error);
}

void FIRInstanceIDStore::removeCheckinPreferencesWithHandler(FIRInstanceIDKeychainHandler handler) {
  // The wrapper lets a caller pass an empty handler, since calling an empty std::function would
  // throw.
  checkinStore_->removeCheckinPreferencesWithHandler([handler](os::ErrorPtr error) {
    if (handler) handler(error);
  });
}

bool FIRInstanceIDStore::hasSubDirectory(const std::string& name) {
  // A link there is not the folder, so it is made (and the link set aside).
  // One that cannot be looked at now is not said to be there: the caller
  // then makes it only where it is absent, and enters it where it is.
  return os::OwnFolder::check(pathForSupportSubDirectory(name)).isHere();
}

std::string FIRInstanceIDStore::supportedDirectory() {
  return os::Container::applicationSupport();
}

std::string FIRInstanceIDStore::pathForSupportSubDirectory(const std::string& name) {
  return os::FileManager::join(supportedDirectory(), name);
}

bool FIRInstanceIDStore::createSubDirectory(const std::string& name) {
  std::string path = pathForSupportSubDirectory(name);
  os::ErrorPtr error;
  // The open is wanted for its effect of making the folder or setting aside what stands in its
  // place; the descriptor itself is closed at once.
  const int fd = os::OwnFolder::open(
      os::Container::root(), path,
      [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        FIRInstanceIDLoggerError(6005,
                                 "The folder %s was %s, not a folder of the app's own; it is moved "
                                 "aside, as it was, to %s",
                                 entry.c_str(), kind.c_str(), movedTo.c_str());
      },
      &error);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // A non-empty kind means something other than a folder stands in the path, and the log names the
  // path from the error, which may differ from the one asked for. Other failures are logged as
  // 13000.
  if (!os::fileKind(error).empty()) {
    const std::string kind = os::fileKind(error);
    FIRInstanceIDLoggerError(13001, "Found %s instead of directory at %s",
                             kind == "a file" ? "file" : kind.c_str(), os::filePath(error).c_str());
    return false;
  }
  FIRInstanceIDLoggerError(13000, "Cannot create directory %s, error: %s", path.c_str(),
                           error ? error->localizedDescription().c_str() : "");
  return false;
}

// Makes the folder if needed, then clears what interrupted writes or removals left in it.
// `ownNames` holds the exact entry names the caller uses there. False means only that the folder
// could not be made or opened; leftovers that could not be cleared are logged and the answer is
// still true.
bool FIRInstanceIDStore::claimSubDirectory(const std::string& name,
                                           const std::vector<std::string>& ownNames) {
  if (!hasSubDirectory(name) && !createSubDirectory(name)) return false;
  const std::string path = pathForSupportSubDirectory(name);
  auto folder = os::HeldFolder::open(path);
  if (!folder.isHere()) {
    FIRInstanceIDLoggerError(13000, "Cannot open directory %s, error: %s", path.c_str(),
                             folder.reason().c_str());
    return false;
  }
  const os::Leftovers left = folder->takeAwayLeftovers([&](const std::string& entry) {
    return std::find(ownNames.begin(), ownNames.end(), entry) != ownNames.end();
  });
  if (left.empty()) return true;
  // Paths go in as they are: the logger escapes the line once.
  std::string line;
  // The count opens the line unless it is zero and foreign entries follow. With none taken away,
  // none foreign and one failure the line begins "took away 0 files"; with none taken away and one
  // foreign entry it begins with that entry's path.
  if (left.takenAway > 0 || left.notOurs.empty()) {
    line = "took away " + std::to_string(left.takenAway) +
           (left.takenAway == 1 ? " file" : " files") + " a stopped write or removal left in " +
           path;
  }
  for (const os::OwnEntry& entry : left.notOurs) {
    if (!line.empty()) line += "; ";
    line += folder->pathOf(entry.name) + " is " + entry.kind.text() +
            ", not a file of the app's own: left as it is";
  }
  for (const std::string& failure : left.failed) {
    if (!line.empty()) line += "; ";
    line += "could not take away " + failure;
  }
  // The line goes in as an argument, not as the format, so a '%' in a path is printed and not
  // interpreted.
  FIRInstanceIDLoggerWarning(13005, "%s", line.c_str());
  return true;
}

bool FIRInstanceIDStore::removeSubDirectory(const std::string& name, os::ErrorPtr* error) {
  std::string path = pathForSupportSubDirectory(name);
  auto checked = os::OwnFolder::check(path);
  // An absent folder already is the wanted result, so removing twice succeeds.
  if (!checked.isHere()) {
    if (checked.isAbsent()) return true;
    // Not the client's folder, or not looked at: nothing of it is removed.
    checked.passError(error);
    return false;
  }
  // Emptied and removed through the folders held open: only what is the
  // client's own goes.
  os::ErrorPtr removeError;
  // The folder is opened through its held parent, and the same parent handle later removes it.
  // Each step runs only if the one before it succeeded, and the first failure is left in
  // removeError.
  auto support = os::HeldFolder::open(supportedDirectory());
  if (!support.isHere()) {
    removeError = support.error();
  } else if (auto folder = support->openFolder(name); !folder.isHere()) {
    removeError = folder.error();
  } else if (emptyOwnFolder(*folder, &removeError) && support->removeFolder(name, &removeError)) {
    return true;
  }
  // ENOENT without a file kind is taken as the folder having gone meanwhile, which counts as
  // success like an absent folder above.
  if (os::fileKind(removeError).empty() && os::posixCode(removeError) == ENOENT) return true;
  if (error) *error = removeError;
  return false;
}
