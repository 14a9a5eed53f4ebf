#include "Rudivoze/Database/persistence/FCacheOpener.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FCacheLayout.h"
#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "Rudivoze/Database/persistence/FOwnTree.h"
#include "Rudivoze/Database/persistence/FStorageEngine.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"
#include "os/foundation/SystemCalls.h"

using namespace cachelayout;

namespace {

constexpr const char* kVersion = "1";
// The most of a version file read: it holds a few digits.
constexpr uint64_t kVersionBytes = 64 * 1024;

// The system's reason in an error of the file manager.
std::string systemReason(const os::ErrorPtr& error) {
  if (error && error->userInfo.count(os::kPOSIXErrorCodeKey))
    return std::strerror(static_cast<int>(error->userInfo.at(os::kPOSIXErrorCodeKey).asInt64()));
  return error ? error->localizedDescription() : "unknown error";
}

// A look at an entry that failed (an I/O error, no memory): nothing is
// known of what stands there, so nothing is moved, made or deleted on its
// strength. The line names the entry and the system's reason.
std::string lookFailure(const os::ErrorPtr& error) {
  return os::filePath(error) + " could not be looked at: " + systemReason(error);
}

// A version file's text that names a layout: a number without sign or
// leading zeros.
bool isVersionNumber(const std::string& text) {
  if (text.empty() || text.size() > 9 || text[0] == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names in a folder, itself not followed: none when nothing is there,
// nullopt when it could not be opened or listed whole.
std::optional<std::set<std::string>> namesIn(const std::string& folder) {
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> held = ffolderlocks::folder(folder, &error);
  if (!held) {
    if (os::posixCode(error) == ENOENT && os::fileKind(error).empty())
      return std::set<std::string>{};
    return std::nullopt;
  }
  const os::Found<std::vector<os::OwnEntry>> entries = held->list();
  if (!entries.isHere()) return std::nullopt;
  std::set<std::string> names;
  for (const os::OwnEntry& entry : *entries) names.insert(entry.name);
  return names;
}

constexpr const char* kHeldHere = "another database client in this process";

// A file of the cache that could not be read, looked at or opened for now:
// nothing is repaired or given up, and the open is tried again later.
[[noreturn]] void closedForNow(const std::string& why) {
  throw os::Exception(kCacheClosedForNowException, "Error initializing persistence: " + why);
}

// The process that holds the write lock `fd`'s file refuses, when known
// (a lock like the cache's own belongs to no process: none is named).
long lockHolder(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // Asked as a lock of the descriptor: a lock this process holds itself
  // (LevelDB's own) is seen too.
  if (os::sys::lock(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return static_cast<long>(probe.l_pid);
}

// The folder that holds `at`, locked (flock) while an entry in it that is
// not the cache's own is moved aside. Every start takes it for that, and
// looks at the entry again once it holds it: two starts never move aside
// the folder or the LOCK the other one just made in its place.
class MoveGuard {
 public:
  MoveGuard(const std::string& at, std::string* why) {
    const size_t slash = at.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : at.substr(0, slash ? slash : 1);
    os::ErrorPtr error;
    folder_ = ffolderlocks::folder(folder, &error);
    wait(folder, error, why);
  }
  // The folder open at `dirFd` (shown as `folder`): a description of its
  // own, so that the flock is this guard's.
  MoveGuard(int dirFd, const std::string& folder, std::string* why) {
    os::ErrorPtr error;
    if (std::optional<os::HeldFolder> held = os::HeldFolder::adopt(dirFd, folder, &error))
      folder_ = held->reopen(&error);
    wait(folder, error, why);
  }
  void wait(const std::string& folder, const os::ErrorPtr& error, std::string* why) {
    if (!folder_) {
      *why = folder + ": " + systemReason(error);
      return;
    }
    // Held only while another start moves an entry: tried every 10 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (os::sys::flock(folder_->fd(), LOCK_EX | LOCK_NB) == 0) return;
      const int err = errno;
      if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        *why = folder + ": " + std::strerror(err);
        folder_.reset();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  MoveGuard(const MoveGuard&) = delete;
  MoveGuard& operator=(const MoveGuard&) = delete;
  bool held() const { return folder_.has_value(); }

 private:
  std::optional<os::HeldFolder> folder_;
};

// What stands at `folder` when it is no folder of the cache's own (a link
// to a folder included); "" when it is one, absent when nothing is there,
// failed when it could not be looked at.
os::Found<std::string> folderKind(const std::string& folder) {
  const os::Found<bool> checked = os::OwnFolder::check(folder);
  if (checked.isHere()) return os::Found<std::string>::here(std::string());
  if (checked.isNotOurs()) return os::Found<std::string>::here(checked.kind());
  return checked.as<std::string>();
}

constexpr const char* kLinkKind = "a symbolic link";

// A link in a folder's place, which the cache moves aside to make its own
// (what it leads to stays untouched); anything else there ("" when not).
os::Found<std::string> linkInFolderPlace(const std::string& folder) {
  os::Found<std::string> kind = folderKind(folder);
  if (kind.isHere() && *kind != kLinkKind) return os::Found<std::string>::here(std::string());
  return kind;
}

// Moves aside what stands at `at` while `kindNow` (asked again under the
// guard) says it is not the cache's own, in one line that names it, its
// kind and where it went (`what` names it for the line). False, with why,
// when it stays; a look that failed leaves it too, its error in
// `failedLook` (when given).
bool setAside(const std::string& at, const char* what,
              const std::function<os::Found<std::string>()>& kindNow, std::string* why,
              os::ErrorPtr* failedLook = nullptr) {
  MoveGuard guard(at, why);
  if (!guard.held()) return false;
  const os::Found<std::string> kind = kindNow();
  if (kind.hasFailed()) {
    *why = lookFailure(kind.error());
    kind.passError(failedLook);
    return false;
  }
  if (!kind.isHere() || kind->empty()) return true;
  os::ErrorPtr moved;
  const std::optional<std::string> aside = os::moveAside(at, &moved);
  if (!aside) {
    *why = at + " is " + *kind + ", not " + what + " of the cache's own, and could not be moved " +
           "aside: " + systemReason(moved);
    FFWarn("I-RDB076081", "%s; left as it is", why->c_str());
    return false;
  }
  FFWarn("I-RDB076081",
         "%s is %s, not %s of the cache's own: moved it aside to %s, left as it is, and made the "
         "cache's own in its place",
         at.c_str(), kind->c_str(), what, aside->c_str());
  return true;
}

// As setAside(), for the entry `name` of the folder open at `dirFd`
// (`shown` names the entry in lines).
bool setAsideAt(int dirFd, const std::string& name, const std::string& shown, const char* what,
                const std::function<os::Found<std::string>()>& kindNow, std::string* why,
                os::ErrorPtr* failedLook = nullptr) {
  const size_t slash = shown.rfind('/');
  MoveGuard guard(dirFd, slash == std::string::npos ? "." : shown.substr(0, slash), why);
  if (!guard.held()) return false;
  const os::Found<std::string> kind = kindNow();
  if (kind.hasFailed()) {
    *why = lookFailure(kind.error());
    kind.passError(failedLook);
    return false;
  }
  if (!kind.isHere() || kind->empty()) return true;
  os::ErrorPtr moved;
  const std::optional<std::string> aside = os::moveAsideAt(dirFd, name, shown, &moved);
  if (!aside) {
    *why = shown + " is " + *kind + ", not " + what + " of the cache's own, and could not be " +
           "moved aside: " + systemReason(moved);
    FFWarn("I-RDB076081", "%s; left as it is", why->c_str());
    return false;
  }
  FFWarn("I-RDB076081",
         "%s is %s, not %s of the cache's own: moved it aside to %s, left as it is, and made the "
         "cache's own in its place",
         shown.c_str(), kind->c_str(), what, aside->c_str());
  return true;
}

// What stands at the entry `name` of the folder `dirFd` (not followed)
// when it is not a file of the cache's own; "" when it is one, absent when
// nothing is there, failed (its error naming `shown`) when the look itself
// failed.
os::Found<std::string> entryKind(int dirFd, const std::string& name, const std::string& shown) {
  const os::Found<struct stat> st = os::lookAt(dirFd, name, shown);
  if (!st.isHere()) return st.as<std::string>();
  return os::Found<std::string>::here(os::ownFileKindOf(*st));
}

// The same for a folder: "" for a folder, else its kind.
os::Found<std::string> entryFolderKind(int dirFd, const std::string& name,
                                       const std::string& shown) {
  const os::Found<struct stat> st = os::lookAt(dirFd, name, shown);
  if (!st.isHere()) return st.as<std::string>();
  if (S_ISDIR(st->st_mode)) return os::Found<std::string>::here(std::string());
  return os::Found<std::string>::here(os::ownFileKindOf(*st));
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What stands at `path` now when it is not the folder `held` ("a symbolic
// link", "another folder", "nothing"); "" when it is it.
std::string whatStandsInsteadOf(const std::string& path, const os::HeldFolder& held) {
  // A look that failed tells nothing of what stands there: nothing is
  // said now, and it is looked at again at the next look.
  const os::Found<bool> at = held.isAt(path);
  if (!at.isHere() || *at) return {};
  const os::Found<os::FileKind> now = os::ownFileKind(path);
  if (now.hasFailed()) return {};
  if (!now.isHere()) {
    // A folder on the way that is no longer one is what stands there.
    const std::string onTheWay = now.kind();
    return onTheWay.empty() ? "nothing" : onTheWay;
  }
  if (now->isFolder()) return "another folder";
  return now->isOwnFile() ? "a file" : now->text();
}

// The entry a leftover of the cache's own acts was made for, through every
// hidden name around it; `name` itself when it bears none.
std::string leftoverFor(std::string name) {
  for (int depth = 0; depth < 64; ++depth) {
    std::optional<std::string> inner = os::leftoverOf(name);
    if (!inner || *inner == name) break;
    name = std::move(*inner);
  }
  return name;
}

// The names the cache gives its own files in its folder; "reserve" is the
// room earlier builds kept, which a start gives up.
bool isCacheFileName(const std::string& name) {
  return name == FAcknowledgedWrites::kFileName || name == FAcknowledgedWrites::kReserveName ||
         name == "reserve" || name == "version";
}

bool isBelow(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

FCacheOpener::FCacheOpener(std::string basePath) : basePath_(std::move(basePath)) {}

FCacheOpener::~FCacheOpener() {
  unlockFolders();
  if (base_) ffolderlocks::releaseFolder(basePath_);
}

bool FCacheOpener::lockFolders() {
  for (const char* name : {"server_data", "writes"}) {
    const std::string holder = hold(name);
    if (holder.empty()) {
      // Held, but what a kill left in it could not be taken away for now.
      if (const std::string notSwept = held_[name].notSwept; !notSwept.empty()) {
        unlockFolders();
        closedForNow(notSwept);
      }
      continue;
    }
    const std::string folder = os::FileManager::join(basePath_, name);
    unlockFolders();
    // Another client of this process: refused as LevelDB's own lock
    // refuses it.
    if (holder == kHeldHere)
      throw os::Exception("RudivozeDatabasePersistenceFailure",
                          "Error initializing persistence: the database folder " + folder +
                              " is held by " + holder);
    // Its LOCK (or the folder) could not be opened or locked for now.
    if (APLevelDB::isFailureForNow(holdError_))
      closedForNow("the database folder " + folder + " could not be locked for now: " + holder);
    FFWarn("I-RDB076072",
           "The database folder %s is held by %s; running without disk cache and leaving its "
           "files as they are",
           folder.c_str(), holder.c_str());
    return false;
  }
  // Both database folders are locked: the cache's folder is this
  // process's to tidy.
  if (!baseSwept_ && base_) {
    const std::string notSwept = takeAwayLeftovers(*base_, false);
    if (!notSwept.empty()) {
      unlockFolders();
      closedForNow(notSwept);
    }
    baseSwept_ = true;
  }
  return true;
}

std::string FCacheOpener::takeAwayLeftovers(const os::HeldFolder& folder, bool databaseFolder) {
  os::Leftovers left = folder.takeAwayLeftovers([databaseFolder](const std::string& name) {
    const std::string made = leftoverFor(name);
    return databaseFolder ? isLevelDBName(made) : isCacheFileName(made);
  });
  if (!databaseFolder) {
    // Earlier builds made the record's temporary at one fixed name, which a
    // kill left behind as well. A look at it that failed is no "nothing
    // there": it is not taken away, and counts as a failed take-away.
    const char* earlier = FAcknowledgedWrites::kEarlierTemporaryName;
    const os::Found<os::FileKind> kind = folder.kindOf(earlier);
    if (kind.hasFailed())
      left.failed.push_back(std::string(earlier) + ": " + kind.reason());
    else if (kind.isHere() && kind->isOwnFile() &&
             folder.removeOwnFile(earlier, os::NotOursThere::Leave))
      ++left.takenAway;
  }
  // A listing, a look (or a removal) the system failed for now: what a kill
  // left is not known, and the take-away is made again at the next claim.
  std::string forNow;
  for (const std::string& failure : left.failed) {
    if (forNow.empty() && APLevelDB::isFailureForNow(failure))
      forNow = "what a stopped write or removal left in " + folder.path() +
               " could not be taken away for now: " + failure;
  }
  if (!left.empty()) FFWarn("I-RDB076083", "%s", left.line(folder.path()).c_str());
  return forNow;
}

void FCacheOpener::unlockFolders() {
  notePlaces(true);
  while (!held_.empty()) letGo(held_.begin()->first);
}

void FCacheOpener::letGo(const std::string& name) {
  auto it = held_.find(name);
  if (it == held_.end()) return;
  const std::string folder = os::FileManager::join(basePath_, name);
  if (it->second.lockFd >= 0) {
    ffolderlocks::forget(it->second.lockFd);
    ::close(it->second.lockFd);
    ffolderlocks::give(os::FileManager::join(folder, "LOCK"));
  }
  ffolderlocks::releaseFolder(folder);
  held_.erase(it);
}

bool FCacheOpener::claimBase(std::string* why, int* code) {
  if (base_) return true;
  // Made just before (ensureDir), its link moved aside: from here on the
  // cache reaches everything in it through this descriptor.
  os::Found<os::HeldFolder> opened = os::HeldFolder::open(basePath_);
  if (!opened.isHere()) {
    // Absent or failed: the system's reason (and its code, which tells a
    // failure for now); not ours: its kind.
    const os::ErrorPtr error = opened.error();
    const std::string kind = opened.kind();
    if (code && kind.empty()) *code = os::posixCode(error);
    *why = "the cache's folder " + basePath_ + " could not be opened as a folder of its own: " +
           (kind.empty() ? systemReason(error) : error->localizedDescription());
    return false;
  }
  base_ = std::move(opened).value();
  ffolderlocks::holdFolder(basePath_, ::fcntl(base_->fd(), F_DUPFD_CLOEXEC, 0));
  return true;
}

std::optional<os::HeldFolder> FCacheOpener::ownPlace(const std::string& name, std::string* why,
                                                     int* code) {
  const std::string folder = os::FileManager::join(basePath_, name);
  const std::string lockPath = os::FileManager::join(folder, "LOCK");
  // The folder is entered only as a folder of the cache's own: a link
  // there (to a folder elsewhere) is moved aside, never followed; anything
  // else there stays, and the cache runs without its disk cache.
  // A look that failed (here or under the guard) moves and makes nothing:
  // the hold fails with its reason, and its code tells a failure for now.
  const auto lookFailed = [&](const os::ErrorPtr& error) -> std::optional<os::HeldFolder> {
    if (code) *code = os::posixCode(error);
    *why = lookFailure(error);
    return std::nullopt;
  };
  const os::Found<std::string> kind = entryFolderKind(baseFd(), name, folder);
  if (kind.hasFailed()) return lookFailed(kind.error());
  os::ErrorPtr looked;
  if (kind.isHere() && *kind == kLinkKind &&
      !setAsideAt(
          baseFd(), name, folder, "a folder",
          [&]() -> os::Found<std::string> {
            os::Found<std::string> now = entryFolderKind(baseFd(), name, folder);
            if (now.isHere() && *now != kLinkKind) return os::Found<std::string>::here({});
            return now;
          },
          why, &looked))
    return looked ? lookFailed(looked) : std::nullopt;
  // Made where absent, then entered: anything but a folder there stays.
  os::ErrorPtr error;
  std::optional<os::HeldFolder> dir = base_->makeFolder(name, &error, 0755);
  if (!dir) {
    const std::string made = os::fileKind(error);
    if (code && made.empty()) *code = os::posixCode(error);
    *why = !made.empty()
               ? folder + " is " + made + ", not a folder of the cache's own: left as it is"
               : folder + ": " + systemReason(error);
    return std::nullopt;
  }
  const int dirFd = dir->fd();
  // An odd LOCK (a link, a FIFO, a hard link, a folder) goes aside like
  // any other odd entry: it is neither opened nor locked.
  const os::Found<std::string> lockKind = entryKind(dirFd, "LOCK", lockPath);
  if (lockKind.hasFailed()) return lookFailed(lockKind.error());
  if (lockKind.isHere() && !lockKind->empty() &&
      !setAsideAt(
          dirFd, "LOCK", lockPath, "a file", [&] { return entryKind(dirFd, "LOCK", lockPath); },
          why, &looked))
    return looked ? lookFailed(looked) : std::nullopt;
  return dir;
}

std::string FCacheOpener::hold(const std::string& name) {
  holdError_ = 0;
  std::string why;
  if (!claimBase(&why, &holdError_)) return "nobody, but " + why;
  const std::string folder = os::FileManager::join(basePath_, name);
  const std::string lockPath = os::FileManager::join(folder, "LOCK");
  auto it = held_.find(name);
  if (it != held_.end()) {
    // The cache removed or moved the folder itself since (a purge, a damaged
    // copy set aside): it is made and held anew. A folder that is still
    // there stays the one held, wherever its path leads now.
    // A look the system failed for now (an I/O error, no memory) tells
    // nothing: the folder and LOCK held stay held.
    struct stat st {};
    const int dirFd = it->second.dir->fd();
    const bool gone =
        os::sys::fstat(dirFd, &st) == 0 ? st.st_nlink == 0 : !APLevelDB::isFailureForNow(errno);
    struct stat lock {};
    bool lockMoved = false;
    if (!gone && os::sys::fstat(it->second.lockFd, &lock) != 0) {
      lockMoved = !APLevelDB::isFailureForNow(errno);
    } else if (!gone) {
      // Nothing at LOCK: it moved. A look that failed for now tells
      // nothing; one that failed otherwise is as the fstat's above.
      const os::Found<struct stat> named = os::lookAt(dirFd, "LOCK", lockPath);
      if (named.isHere())
        lockMoved = !sameFile(lock, *named);
      else
        lockMoved = !named.hasFailed() || !APLevelDB::isFailureForNow(named.code());
    }
    if (gone || lockMoved) {
      letGo(name);
      it = held_.end();
    }
  } else if (!ffolderlocks::take(lockPath)) {
    return kHeldHere;
  } else {
    ffolderlocks::give(lockPath);
  }
  if (it == held_.end()) {
    std::optional<os::HeldFolder> dir = ownPlace(name, &why, &holdError_);
    if (!dir) return "nobody, but " + why;
    // Opened as a file of the cache's own: never through a link, never
    // waiting on a FIFO, never a file another name shares.
    os::Found<os::OwnFile> lock = dir->openFile("LOCK", os::OwnFile::Access::Create, 0644);
    if (!lock.isHere()) {
      const os::ErrorPtr error = lock.error();
      const std::string kind = lock.kind();
      if (kind.empty()) holdError_ = os::posixCode(error);
      return "nobody, but its LOCK could not be opened: " +
             (kind.empty() ? systemReason(error) : "it is " + kind);
    }
    if (!ffolderlocks::take(lockPath)) return kHeldHere;
    ffolderlocks::holdFolder(folder, ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0));
    it = held_.emplace(name, Held{std::move(dir), lock->release(), false}).first;
  }
  // A lock of the open file description, not of the process: LevelDB
  // closing its own descriptor of LOCK (a close, a failed open) leaves it
  // held, and a repair's child shares it while it runs. It conflicts with
  // LevelDB's lock and this one in any other process.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (os::sys::lock(it->second.lockFd, F_OFD_SETLK, &lock) == 0) {
    ffolderlocks::note(it->second.lockFd);
    if (!it->second.swept) {
      // One that failed for now is made again at the next hold; the caller
      // closes the cache for now meanwhile (notSwept).
      it->second.notSwept = takeAwayLeftovers(*it->second.dir, true);
      it->second.swept = it->second.notSwept.empty();
    }
    notePlaces();
    return {};
  }
  const int error = errno;
  if (error == EAGAIN || error == EACCES) {
    const long pid = lockHolder(it->second.lockFd);
    // LevelDB opened there by this process itself, outside the cache.
    if (pid == static_cast<long>(::getpid())) return kHeldHere;
    return "another process" + (pid > 0 ? " (" + std::to_string(pid) + ")" : std::string());
  }
  holdError_ = error;
  return std::string("nobody, but its lock could not be taken: ") + std::strerror(error);
}

void FCacheOpener::notePlaces(bool now) {
  const double at =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (!now && placesLookedAt_ >= 0 && at - placesLookedAt_ < 1) return;
  placesLookedAt_ = at;
  if (!base_) return;
  auto say = [](const std::string& path, const std::string& instead) {
    FFWarn("I-RDB076082",
           "The cache's folder %s now leads to %s, not to the folder the cache holds: the cache "
           "goes on in the folder it holds, and leaves what stands at %s as it is",
           path.c_str(), instead.c_str(), path.c_str());
  };
  const std::string base = whatStandsInsteadOf(basePath_, *base_);
  if (!base.empty()) {
    if (!baseNamed_) say(basePath_, base);
    baseNamed_ = true;
    return;
  }
  for (auto& [name, held] : held_) {
    const std::string folder = os::FileManager::join(basePath_, name);
    const std::string instead = whatStandsInsteadOf(folder, *held.dir);
    if (instead.empty() || held.named) continue;
    held.named = true;
    say(folder, instead);
  }
}

void FCacheOpener::holdOrThrow(const std::string& name) {
  const std::string holder = hold(name);
  if (holder.empty()) {
    if (const std::string notSwept = held_[name].notSwept; !notSwept.empty())
      closedForNow(notSwept);
    return;
  }
  if (holder != kHeldHere && APLevelDB::isFailureForNow(holdError_))
    closedForNow("the database folder " + os::FileManager::join(basePath_, name) +
                 " could not be locked for now: " + holder);
  throw os::Exception("RudivozeDatabasePersistenceFailure",
                      "Error initializing persistence: the database folder " +
                          os::FileManager::join(basePath_, name) + " is held by " + holder);
}

bool FCacheOpener::isCorruption(const os::ErrorPtr& error) {
  return error && error->userInfo.count(kAPLevelDBIsCorruptionKey) &&
         error->userInfo.at(kAPLevelDBIsCorruptionKey).asBool();
}

bool FCacheOpener::makeOwnFolder(const std::string& path, os::ErrorPtr* error) {
  std::string documents;
  try {
    documents = os::Container::documents();
  } catch (const std::exception&) {
    // No container: the folder is made as the file manager makes folders.
  }
  // Each step is made or entered without following a link. A link in the
  // place of a step the cache makes itself (below Documents) goes aside,
  // one line each, and the cache makes its own; anything else there, and
  // any step above (the container's), stays, and the cache runs without
  // its folder.
  for (int step = 0; step < 16; ++step) {
    if (os::OwnFolder::makeInContainer(path, error)) return true;
    const std::string at = os::filePath(*error);
    if (os::fileKind(*error) != kLinkKind || !isBelow(at, documents) ||
        (at != path && !isBelow(path, at)))
      return false;
    std::string why;
    if (!setAside(
            at, "a folder", [&] { return linkInFolderPlace(at); }, &why, error))
      return false;
  }
  return false;
}

void FCacheOpener::ensureDir(const std::string& path, bool markAsDoNotBackup) {
  const std::string shown = path;
  os::ErrorPtr made;
  if (!makeOwnFolder(path, &made)) {
    // The line that reports it names the folder and the system's reason
    // (or what stands in the way).
    const std::string reason =
        systemReason(made) +
        (os::fileKind(made).empty() ? "" : " (" + made->localizedDescription() + ")");
    throw os::Exception("FailedToCreatePersistenceDir",
                        "Failed to create persistence directory " + shown + ": " + reason,
                        {{"path", path}});
  }
  if (!markAsDoNotBackup) return;
  os::ErrorPtr error;
  if (!os::BackupExclusion::setExcludedFromBackup(path, true, &error)) {
    const std::string reason = systemReason(error);
    FFWarn("I-RDB076035", "Failed to mark rudivoze database folder as do not backup: %s",
           error ? error->localizedDescription().c_str() : "");
    // A read-only folder ends here: the line that reports it says why.
    const std::string url = "file://" + shown + (path.ends_with('/') ? "" : "/");
    throw os::Exception("Error marking as do not backup",
                        "Failed to mark folder " + url + " as do not backup: " + reason);
  }
}

std::optional<std::string> FCacheOpener::readVersion() {
  const std::string versionPath = os::FileManager::join(basePath_, "version");
  const std::string shown = versionPath;
  // Reached from the cache's folder as it holds it (lockFolders()).
  const os::Found<std::string> kind = entryKind(baseFd(), "version", versionPath);
  // Only a file that is not there is written: one that could not be looked
  // at is left as it is, and the cache is closed for now.
  if (kind.hasFailed())
    closedForNow("the database version file " + shown +
                 " cannot be looked at for now: " + systemReason(kind.error()));
  if (kind.isHere() && !kind->empty()) {
    // Not a file the cache made (a link, a FIFO, a hard link, a folder):
    // never read or written through; the cache's own takes its place.
    os::ErrorPtr moved;
    if (const std::optional<std::string> aside =
            os::moveAsideAt(baseFd(), "version", versionPath, &moved)) {
      FFWarn("I-RDB076001",
             "The database version file %s is %s, not a file of the cache's own: "
             "moved it aside to %s and wrote the version again",
             shown.c_str(), kind->c_str(), aside->c_str());
    } else {
      FFWarn("I-RDB076001",
             "The database version file %s is %s, not a file of the cache's own, "
             "and could not be moved aside (%s): left as it is; running without disk cache",
             shown.c_str(), kind->c_str(), systemReason(moved).c_str());
      return std::nullopt;
    }
  } else if (kind.isHere()) {
    // An open that fails is taken as a read that fails (below): a failure
    // for now closes the cache for now; gone meanwhile, or not ours, is no
    // version at all.
    os::Found<os::OwnFile> file =
        os::OwnFile::openAt(baseFd(), "version", os::OwnFile::Access::Read, versionPath);
    os::ErrorPtr error = file.error();
    if (std::optional<os::Data> data =
            file.isHere() ? file->readAll(kVersionBytes, &error) : std::nullopt) {
      std::string text(data->begin(), data->end());
      if (text == kVersion) return std::string();
      if (isVersionNumber(text)) {
        // Files of a version this build does not know are left alone,
        // pending writes included; this process runs without the disk cache.
        FFLog("I-RDB076038", "Unrecognized database version: %s; running without disk cache",
              text.c_str());
        return std::nullopt;
      }
      // No version at all: what the folder holds decides, once it is open.
      return text.empty() ? std::string(" ") : text;
    }
    // A read the system failed for now says nothing of the version.
    if (os::fileKind(error).empty() && APLevelDB::isFailureForNow(os::posixCode(error)))
      closedForNow("the database version file " + shown +
                   " cannot be read for now: " + std::strerror(os::posixCode(error)));
    // Unreadable, or more than a version file holds: no version at all.
    FFWarn("I-RDB076001", "Could not read the database version file %s: %s", shown.c_str(),
           error ? error->localizedDescription().c_str() : "unknown error");
    return std::string(" ");
  }
  os::ErrorPtr error;
  if (!os::writeOwnFileAtomicallyAt(baseFd(), "version", versionPath, std::string_view(kVersion),
                                    &error, 0644)) {
    FFWarn("I-RDB076001", "Failed to write version for database %s: %s", shown.c_str(),
           error ? error->localizedDescription().c_str() : "");
  }
  return std::string();
}

bool FCacheOpener::adoptUnreadableVersion(const std::string& text, APLevelDB& writes,
                                          APLevelDB& serverData) {
  const std::string versionPath = os::FileManager::join(basePath_, "version");
  // Today's layout: write records under decimal ids (and the marks of old
  // writes) beside server data under its three prefixes.
  std::string foreign;
  unsigned long pending = 0;
  writes.enumerateKeys([&](const std::string& key, bool* stop) {
    if (isWriteRecordKey(key)) {
      ++pending;
    } else if (!startsWith(key, kLegacyMarkPrefix)) {
      foreign = "writes/" + key;
      *stop = true;
    }
  });
  if (foreign.empty()) {
    serverData.enumerateKeys([&](const std::string& key, bool* stop) {
      if (!startsWith(key, kServerCachePrefix) && !startsWith(key, kTrackedQueriesPrefix) &&
          !startsWith(key, kTrackedQueryKeysPrefix)) {
        foreign = "server_data/" + key;
        *stop = true;
      }
    });
  }
  if (!foreign.empty()) {
    // Not ours to read or to reset: left alone for a build that knows it.
    FFLog("I-RDB076038",
          "Unrecognized database version: %s beside a key of another layout (%s); running "
          "without disk cache",
          text.c_str(), foreign.c_str());
    return false;
  }
  os::ErrorPtr error;
  if (!os::writeOwnFileAtomicallyAt(baseFd(), "version", versionPath, std::string_view(kVersion),
                                    &error, 0644)) {
    FFWarn("I-RDB076038",
           "Unreadable database version '%s' beside a cache of this layout, kept %lu pending "
           "writes, could not read 0; the version could not be written again: %s",
           text.c_str(), pending, error ? error->localizedDescription().c_str() : "");
    return true;
  }
  FFWarn("I-RDB076038",
         "Unreadable database version '%s' beside a cache of this layout: wrote version %s "
         "again, kept %lu pending writes, could not read 0",
         text.c_str(), kVersion, pending);
  return true;
}

APLevelDB::LogSink FCacheOpener::logSink(const std::string& name) const {
  return FCacheRepair(os::FileManager::join(basePath_, name), name).sink();
}

std::shared_ptr<APLevelDB> FCacheOpener::open(const std::string& name) {
  holdOrThrow(name);
  FCacheRepair repair(os::FileManager::join(basePath_, name), name);
  const bool repairFirst = repair.damageBeforeOpen();
  if (!repair.unreadableNow().empty()) closedForNow(repair.unreadableNow());
  return openDB(repair, repairFirst);
}

std::shared_ptr<APLevelDB> FCacheOpener::openDB(FCacheRepair& repair, bool repairFirst,
                                                std::string seen) {
  const std::string& name = repair.name();
  const std::string& path = repair.path();
  const bool writes = name == "writes";
  bool repaired = false;
  // Why the repair's child ended without finishing, when it did.
  std::string crash;
  auto runRepair = [&] {
    holdOrThrow(name);
    repaired = true;
    std::string why;
    switch (repair.repair(&why)) {
      case FCacheRepair::Outcome::kRepaired:
        break;
      case FCacheRepair::Outcome::kFailed:
        // A file or a listing the repair could not read for now: nothing
        // is known to be lost, and the database is neither given up nor
        // made anew; the repair is made again at a later open.
        if (APLevelDB::isFailureForNow(why))
          closedForNow("the database persistence file '" + name + "' at " + path +
                       " cannot be repaired for now: " + why);
        repair.noteLoss("", "LevelDB's repair failed: " + why);
        break;
      case FCacheRepair::Outcome::kCrashed:
        crash = why;
        return;
    }
    // The damage that asked for the repair, when LevelDB named none.
    if (!repair.hasLosses() && !seen.empty()) repair.noteLoss("", seen);
  };
  if (repairFirst) runRepair();
  os::ErrorPtr error;
  std::shared_ptr<APLevelDB> db;
  while (crash.empty()) {
    holdOrThrow(name);
    db = openLeavingNothing(path, &error, repair.sink());
    if (!db) {
      // Only data LevelDB calls corrupt is repaired or given up; a lock held
      // elsewhere or a lack of file handles must not touch good data. A
      // file the system failed to read for now is tried again later.
      if (!isCorruption(error) && APLevelDB::isFailureForNow(error->localizedDescription()))
        closedForNow("the database persistence file '" + name + "' at " + path +
                     " cannot be read for now: " + error->localizedDescription());
      FFWarn("I-RDB076036", "Failed to read database persistence file '%s': %s", name.c_str(),
             error->localizedDescription().c_str());
      if (!isCorruption(error)) break;
      repair.noteLoss("", error->localizedDescription());
      if (repaired) break;
      runRepair();
      continue;
    }
    if (!repair.hasLosses()) {
      // A repair that names no loss may still have lost something.
      if (repaired && !writes) forgetCompleteness(*db);
      if (!repair.droppedText().empty())
        FFWarn("I-RDB076050", "Repaired the database persistence file '%s' at %s%s", name.c_str(),
               path.c_str(), repair.droppedText().c_str());
      return db;
    }
    // What is left after the damage, counted for the line that reports it.
    unsigned long kept = 0;
    const bool whole = db->enumerateKeys([&](const std::string& key, bool*) {
      if (writes ? isWriteRecordKey(key) : startsWith(key, kServerCachePrefix)) ++kept;
    });
    if (!whole && db->lastReadFailedForNow()) {
      // What could not be read is not known to be damaged: nothing is
      // repaired for it.
      const std::string why = db->lastReadErrorText();
      db->close();
      db.reset();
      closedForNow("the database persistence file '" + name + "' at " + path +
                   " cannot be read for now: " + why);
    }
    if (!whole && !repaired) {
      seen = db->lastReadErrorText();
      db->close();
      db.reset();
      runRepair();
      continue;
    }
    if (!writes) forgetCompleteness(*db);
    FFWarn("I-RDB076050",
           "%s the damaged database persistence file '%s' at %s: kept %lu %s, could not read "
           "%lu damaged %s: %s%s",
           repaired ? "Repaired" : "Opened", name.c_str(), path.c_str(), kept,
           writes ? "pending writes" : "cached values",
           static_cast<unsigned long>(repair.lostCount()),
           repair.lostCount() == 1 ? "piece" : "pieces", repair.lostText().c_str(),
           repair.droppedText().c_str());
    return db;
  }
  const std::string lost = "kept 0 " + std::string(writes ? "pending writes" : "cached values") +
                           ", could not read the database (" + std::to_string(repair.lostCount()) +
                           " damaged pieces): " + repair.lostText();
  if (!crash.empty()) {
    // What the repair left half done stays for a look, out of the way.
    const std::string aside = path + ".damaged";
    holdOrThrow(name);
    std::string moved;
    if (placeForDamaged(aside, name, &moved)) {
      os::ErrorPtr renamed;
      if (!base_->rename(name, name + ".damaged", os::HeldFolder::Onto::Nothing, &renamed))
        moved = systemReason(renamed);
      else
        letGo(name);
    }
    if (moved.empty()) {
      FFWarn("I-RDB076053",
             "Moved the damaged database persistence file '%s' aside to %s (%s) and started it "
             "empty: %s",
             name.c_str(), aside.c_str(), crash.c_str(), lost.c_str());
    } else {
      purge(name, crash + "; it could not be moved aside (" + moved + "); " + lost);
    }
    if (!writes) ++serverCacheRepairs_;
  } else if (isCorruption(error)) {
    purge(name, lost);
    if (!writes) ++serverCacheRepairs_;
  } else {
    throw os::Exception("RudivozeDatabasePersistenceFailure",
                        "Error initializing persistence: " + error->localizedDescription());
  }
  holdOrThrow(name);
  db = openLeavingNothing(path, &error, logSink(name));
  if (db) return db;
  if (!isCorruption(error) && APLevelDB::isFailureForNow(error->localizedDescription()))
    closedForNow("the database persistence file '" + name + "' at " + path +
                 " cannot be read for now: " + error->localizedDescription());
  throw os::Exception("RudivozeDatabasePersistenceFailure",
                      "Error initializing persistence: " + error->localizedDescription());
}

bool FCacheOpener::placeForDamaged(const std::string& aside, const std::string& name,
                                   std::string* why) {
  // Looked at and moved in the cache's folder as it holds it, never by a
  // path walked again from the root.
  const std::string asideName = name + ".damaged";
  const os::Found<os::FileKind> found = base_->kindOf(asideName);
  // A look that failed tells nothing of what stands there: the damaged copy
  // is neither moved nor given up, and the cache is closed for now.
  if (found.hasFailed())
    closedForNow("the place " + aside + " for the damaged database persistence file '" + name +
                 "' cannot be looked at for now: " + systemReason(found.error()));
  if (!found.isHere()) return true;
  const std::optional<std::string> kind = found->isFolder()    ? std::string()
                                          : found->isOwnFile() ? std::string("a file")
                                                               : found->text();
  std::string notEmptied;
  if (kind->empty()) {
    // An earlier damaged copy the cache set aside: this one takes its place.
    // What is not the cache's own in it stays, named in the line below.
    std::vector<std::string> left;
    if (fowntree::removeOwnFolder(aside, &left, &notEmptied)) return true;
  }
  // Not the cache's own (or holding what is not): the damaged copy needs
  // the place, so it goes aside whole, untouched.
  os::ErrorPtr moved;
  const std::optional<std::string> to = base_->moveAside(asideName, &moved);
  const std::string what = kind->empty() ? "a folder the cache could not empty (" + notEmptied + ")"
                                         : *kind + ", not a folder of the cache's own";
  if (!to) {
    *why = aside + " is " + what + " and could not be moved aside: " + systemReason(moved);
    return false;
  }
  FFWarn("I-RDB076053",
         "%s is %s: moved it aside to %s, left as it is, to keep the damaged database "
         "persistence file '%s' there",
         aside.c_str(), what.c_str(), to->c_str(), name.c_str());
  return true;
}

void FCacheOpener::forgetCompleteness(APLevelDB& db) {
  ++serverCacheRepairs_;
  // What the server sent may be lost in part: no query counts as complete,
  // and no child as known, until the server answers again.
  auto batch = db.beginWriteBatch();
  size_t changed = 0;
  db.enumerateKeysAndValuesWithPrefix(kTrackedQueriesPrefix,
                                      [&](const std::string& key, const std::string& data, bool*) {
                                        os::ErrorPtr error;
                                        os::Value record = os::JSON::parse(data, {}, &error);
                                        os::Dictionary* fields = record.getDictionary();
                                        // An unreadable record is dropped when the queries are
                                        // loaded.
                                        if (error || !fields) return;
                                        auto complete = fields->find("c");
                                        if (complete == fields->end() || !complete->second.asBool())
                                          return;
                                        complete->second = os::Value(false);
                                        batch->setData(os::JSON::write(record), key);
                                        ++changed;
                                      });
  db.enumerateKeysWithPrefix(kTrackedQueryKeysPrefix, [&](const std::string& key, bool*) {
    batch->removeKey(key);
    ++changed;
  });
  if (changed > 0 && !batch->commit()) {
    // The tracked query manager stores the same when it learns of the repair.
    FFWarn("I-RDB076054", "Failed to mark the cached queries incomplete after the repair: %s",
           db.lastErrorText().c_str());
  }
}

std::shared_ptr<APLevelDB> FCacheOpener::openRepaired(const std::string& name,
                                                      const std::string& readError) {
  holdOrThrow(name);
  FCacheRepair repair(os::FileManager::join(basePath_, name), name);
  return openDB(repair, true, readError);
}

std::shared_ptr<APLevelDB> FCacheOpener::reopen(const std::string& name, os::ErrorPtr* error) {
  const std::string holder = hold(name);
  if (!holder.empty()) {
    *error = os::makeError(kAPLevelDBErrorDomain, 0,
                           {{os::kLocalizedDescriptionKey,
                             "the database folder " + os::FileManager::join(basePath_, name) +
                                 " is held by " + holder}});
    return nullptr;
  }
  return openLeavingNothing(os::FileManager::join(basePath_, name), error, logSink(name));
}

std::shared_ptr<APLevelDB> FCacheOpener::openLeavingNothing(const std::string& path,
                                                            os::ErrorPtr* error,
                                                            const APLevelDB::LogSink& sink) {
  std::string name;
  const std::optional<os::HeldFolder> parent = ffolderlocks::parent(path, &name);
  // Only a folder found absent was made by the open; one that could not be
  // looked at for now was there as far as anyone knows.
  const bool existed = !parent || !parent->kindOf(name).isAbsent();
  const std::optional<std::set<std::string>> before = namesIn(path);
  std::shared_ptr<APLevelDB> db = APLevelDB::levelDBWithPath(path, error, sink);
  if (db || !parent) return db;
  // What was there before could not be listed: no file can be told to be
  // one the failed open made, so none is removed.
  if (!before) return nullptr;
  // No file the failed open made is referenced by the database: CURRENT
  // changes only when an open succeeds. Only files of the cache's own are
  // removed, through the folder the cache holds: anything else was not
  // made by the open, and stays where it is.
  // What is there now, when it cannot be listed whole either, is left as it
  // is: no file is known to be one the open made.
  const std::optional<std::set<std::string>> after = namesIn(path);
  if (const std::optional<os::HeldFolder> folder = ffolderlocks::folder(path); folder && after) {
    for (const std::string& entry : *after) {
      if (before->count(entry)) continue;
      // Removed only once it is looked at and is a file of the cache's
      // own: anything else, or a look that failed, leaves it.
      const os::Found<os::FileKind> made = folder->kindOf(entry);
      if (!made.isHere() || !made->isOwnFile()) continue;
      os::ErrorPtr removed;
      if (!folder->removeOwnFile(entry, os::NotOursThere::Leave, nullptr, &removed) &&
          os::fileKind(removed).empty() && os::posixCode(removed) != ENOENT) {
        const std::string shown = os::FileManager::join(path, entry);
        FFWarn("I-RDB076071", "Could not remove %s, which a failed open of the cache made: %s",
               shown.c_str(), systemReason(removed).c_str());
      }
    }
  }
  // A folder only, and only when empty.
  if (!existed) parent->removeFolder(name);
  return nullptr;
}

uint64_t FCacheOpener::freeBytes() const {
  // Asked of the folder the cache holds: before its claim, unknown.
  struct statvfs fs {};
  if (!base_ || ::fstatvfs(base_->fd(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void FCacheOpener::purge(const std::string& name, const std::string& why) {
  const std::string path = os::FileManager::join(basePath_, name);
  const std::string shown = path;
  holdOrThrow(name);
  // Nothing there is nothing to delete; a look that failed is not that:
  // nothing is deleted or made anew, and the cache is closed for now.
  const os::Found<std::string> kind = entryFolderKind(baseFd(), name, path);
  if (kind.hasFailed())
    closedForNow("the database folder " + shown +
                 " cannot be looked at for now: " + systemReason(kind.error()));
  if (why.empty()) {
    FFWarn("I-RDB076009", "Deleting database at path %s", shown.c_str());
  } else {
    FFWarn("I-RDB076009", "Deleting database at path %s: %s", shown.c_str(), why.c_str());
  }
  if (!kind.isHere()) return;
  // Only what the cache made goes; what is not its own stays where it is,
  // named, and the database is made anew beside it.
  std::vector<std::string> left;
  std::string failed;
  if (fowntree::removeOwnFolder(path, &left, &failed)) return;
  if (left.empty()) {
    os::raise(os::kInternalInconsistencyException, "Failed to delete database files: %s",
              failed.c_str());
  }
  std::string named;
  for (const std::string& entry : left) named += (named.empty() ? "" : "; ") + entry;
  FFWarn("I-RDB076081", "Left in %s what is not the cache's own: %s", shown.c_str(), named.c_str());
}
