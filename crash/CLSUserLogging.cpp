#include "crash/CLSUserLogging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/OwnFile.h"

namespace {

std::atomic<bool> gUninitializedMessagingDisabled{false};

// Every write, check and compaction of the user-logging files holds this
// lock, so the files are never written concurrently. Writes run on the
// caller's thread (a hop to the logging queue and back costs more than the
// write itself); compactions still run on the logging queue. The functions
// below that end in Locked expect it held.
std::mutex& loggingLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

// The record files this start of the engine has said on the console it
// could not write: once for each, however many lines follow. Said outside
// the logging lock.
std::mutex& saidLock() {
  static auto* lock = new std::mutex();
  return *lock;
}
std::set<std::string>& saidPaths() {
  static auto* paths = new std::set<std::string>();
  return *paths;
}

void sayRecordFailure(const char* what, const std::string& path, int error) {
  {
    std::lock_guard<std::mutex> hold(saidLock());
    if (!saidPaths().insert(path).second) return;
  }
  CLSFileLogFailure(what, path.c_str(), error);
}

// Each is handed the live launch's folder (the context's) its records are
// reached through.
void checkAndSwapABFilesLocked(const CLSLaunchFolder* launch, CLSUserLoggingABStorage* storage,
                               const char** currentSlot, uint64_t fileSize);
std::optional<std::vector<std::pair<std::string, std::string>>> orderedKVEntriesLocked(
    const CLSLaunchFolder* launch, const CLSUserLoggingKVStorage* storage, bool decode);
bool compactKVEntriesLocked(const CLSLaunchFolder* launch, CLSUserLoggingKVStorage* storage);

os::dispatch::QueuePtr loggingQueue() {
  return CLSContextQueues().logging;
}

// The text a value stores as: strings as they are, booleans as the numbers
// the platform keeps them as, everything else its description.
std::string userLoggingDescription(const os::Value& value) {
  if (const std::string* s = value.getString()) return *s;
  if (const bool* b = value.getBool()) return *b ? "1" : "0";
  return value.description();
}

// The number of UTF-16 units of a UTF-8 text, and the byte length of its
// first `units` units (never cutting a character).
size_t utf16Length(const std::string& text, size_t units, size_t* prefixBytes) {
  size_t count = 0, i = 0, prefix = text.size();
  bool prefixSet = false;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t bytes = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + bytes > text.size()) bytes = text.size() - i;
    size_t width = bytes == 4 ? 2 : 1;
    if (!prefixSet && count + width > units) {
      prefix = i;
      prefixSet = true;
    }
    count += width;
    i += bytes;
  }
  if (prefixBytes) *prefixBytes = prefix;
  return count;
}

uint64_t millisecondsNow(bool* ok) {
  timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) {
    *ok = false;
    return 0;
  }
  *ok = true;
  return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

// "<dir>/.<name>": the temporary name of a file being replaced.
// fsync() of the file `name` of the folder `folder`, reached without
// following a link.
bool syncEntry(int folder, const char* name) {
  const int fd = os::openOwnAtSignalSafe(folder, name, O_RDONLY, 0);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

std::string hiddenSibling(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "." + p;
  return p.substr(0, slash + 1) + "." + p.substr(slash + 1);
}

void writeDescriptionPairs(CLSFile* file, const char* key, const os::Dictionary& dictionary) {
  CLSFileWriteHashKey(file, key);
  CLSFileWriteArrayStart(file);
  for (const auto& [k, v] : dictionary) {
    if (v.isNull()) continue;
    CLSFileWriteArrayStart(file);
    CLSFileWriteArrayEntryHexEncodedString(file, k.c_str());
    CLSFileWriteArrayEntryHexEncodedString(file, userLoggingDescription(v).c_str());
    CLSFileWriteArrayEnd(file);
  }
  CLSFileWriteArrayEnd(file);
}

}  // namespace

void CLSUserLoggingInitializeStorage(CLSUserLoggingReadOnlyContext* logging,
                                     CLSUserLoggingWritableContext* writable) {
  if (!logging || !writable) return;
  writable->activeUserLogPath = logging->logStorage.aPath;
  writable->activeErrorLogPath = logging->errorStorage.aPath;
  writable->activeCustomExceptionPath = logging->customExceptionStorage.aPath;
  writable->userKVCount = 0;
  writable->internalKVCount = 0;
  writable->errorsCount = 0;
  {
    std::lock_guard<std::mutex> hold(saidLock());
    saidPaths().clear();
  }
  logging->userKVStorage.compactionThreshold = 64;
  logging->internalKVStorage.compactionThreshold = 64;
}

void CLSDisableUninitializedKitMessaging() {
  gUninitializedMessagingDisabled.store(true);
}

void CLSUserLoggingWaitForPendingWork() {
  if (auto queue = loggingQueue()) CLSDispatchSync(queue, [] {});
}

// ---- A/B files ---------------------------------------------------------------

void CLSUserLoggingWriteAndCheckABFiles(CLSUserLoggingABStorage* storage, const char** currentSlot,
                                        const CLSUserLoggingWriterBlock& writer) {
  if (!storage || !currentSlot || !writer || !*currentSlot) return;
  if (storage->restrictBySize ? storage->maxSize == 0 : storage->maxEntries == 0) return;
  const CLSLaunchFolder* launch = CLSContextLaunchFolder();
  std::unique_lock<std::mutex> hold(loggingLock());
  CLSFile file;
  const std::string path = *currentSlot;
  if (!CLSFileInitWithPathMode(&file, launch, *currentSlot, true, true)) {
    const int error = errno;
    CLS_LOG_WARN("Unable to open log file\n");
    hold.unlock();
    sayRecordFailure("open the record", path, error);
    return;
  }
  writer(&file);
  uint64_t size = 0;
  CLSFileCloseWithOffset(&file, &size);
  const int error = file.error;
  if (!storage->restrictBySize && reinterpret_cast<uintptr_t>(storage->entryCount) >= 4096) {
    *storage->entryCount += 1;
  }
  // Checked at once, so no other write can land in a file past its limit.
  checkAndSwapABFilesLocked(launch, storage, currentSlot, size);
  hold.unlock();
  if (error != 0) sayRecordFailure("write the record", path, error);
}

void CLSUserLoggingCheckAndSwapABFiles(CLSUserLoggingABStorage* storage, const char** currentSlot,
                                       uint64_t fileSize) {
  if (!storage || !currentSlot) return;
  std::lock_guard<std::mutex> hold(loggingLock());
  checkAndSwapABFilesLocked(CLSContextLaunchFolder(), storage, currentSlot, fileSize);
}

namespace {
void checkAndSwapABFilesLocked(const CLSLaunchFolder* launch, CLSUserLoggingABStorage* storage,
                               const char** currentSlot, uint64_t fileSize) {
  if (!storage->restrictBySize) {
    if (reinterpret_cast<uintptr_t>(storage->entryCount) < 4096) {
      CLS_LOG_ERROR("Error: storage has invalid pointer, but is restricted by entry count\n");
      return;
    }
    if (*storage->entryCount < storage->maxEntries) return;
    *storage->entryCount = 0;
  } else if (fileSize <= storage->maxSize) {
    return;
  }
  const char* other = *currentSlot == storage->aPath ? storage->bPath : storage->aPath;
  if (other && *other) CLSUnlinkIfExists(launch, other);
  *currentSlot = other;
}
}  // namespace

// ---- Logs --------------------------------------------------------------------

void CLSLog(const std::string& message) {
  if (!CLSContextIsInitialized()) {
    if (!gUninitializedMessagingDisabled.load()) {
      fprintf(stderr,
              "[Dozedudezar:Crash] WARNING: CLSLog has been used before (or concurrently with) "
              "Dozedudezar initialization and cannot be recorded. The message was: \n%s\n",
              message.c_str());
    }
    return;
  }
  CLSReadOnlyContext* ro = _clsContext.readonly;
  CLSUserLoggingABStorage* storage = &ro->logging.logStorage;
  const uint32_t limit = storage->maxSize;
  if (limit == 0) return;  // the log is switched off: no truncation warning either
  std::string text = message;
  size_t prefix = 0;
  size_t units = utf16Length(text, limit, &prefix);
  if (units > limit) {
    fprintf(stderr,
            "WARNING: Attempted to write %zd bytes, but %d is the maximum size of the log. "
            "Truncating to %d bytes.\n",
            static_cast<ssize_t>(units), static_cast<int>(limit), static_cast<int>(limit));
    text.resize(prefix);
  }
  bool ok = false;
  uint64_t time = millisecondsNow(&ok);
  if (!ok) return;
  CLSUserLoggingWriteAndCheckABFiles(
      storage, &_clsContext.writable->logging.activeUserLogPath, [&](CLSFile* file) {
        CLSFileWriteSectionStart(file, "log");
        CLSFileWriteHashStart(file);
        CLSFileWriteHashEntryHexEncodedString(file, "msg", text.c_str());
        CLSFileWriteHashEntryUint64(file, "time", time);
        CLSFileWriteHashEnd(file);
        CLSFileWriteSectionEnd(file);
      });
}

void CLSLogv(const char* format, va_list arguments) {
  if (!format) return;
  va_list copy;
  va_copy(copy, arguments);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) return;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  CLSLog(text);
}

void CLSLogf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  CLSLogv(format, arguments);
  va_end(arguments);
}

// ---- Errors ------------------------------------------------------------------

void CLSUserLoggingRecordError(const os::ErrorPtr& error, const os::Dictionary* additionalInfo) {
  if (!error || !CLSContextIsInitialized()) return;
  void* addresses[512];
  int count = backtrace(addresses, 512);
  if (count < 0) count = 0;
  const time_t now = time(nullptr);
  const os::Error& e = *error;
  CLSUserLoggingWriteAndCheckABFiles(
      &_clsContext.readonly->logging.errorStorage,
      &_clsContext.writable->logging.activeErrorLogPath, [&](CLSFile* file) {
        CLSFileWriteSectionStart(file, "error");
        CLSFileWriteHashStart(file);
        CLSFileWriteHashEntryHexEncodedString(file, "domain", e.domain.c_str());
        CLSFileWriteHashEntryInt64(file, "code", e.code);
        CLSFileWriteHashEntryUint64(file, "time", static_cast<uint64_t>(now));
        CLSFileWriteHashKey(file, "stacktrace");
        CLSFileWriteArrayStart(file);
        for (int i = 0; i < count; ++i) {
          CLSFileWriteArrayEntryUint64(file, reinterpret_cast<uintptr_t>(addresses[i]));
        }
        CLSFileWriteArrayEnd(file);
        if (!e.userInfo.empty()) writeDescriptionPairs(file, "info", e.userInfo);
        if (additionalInfo && !additionalInfo->empty()) {
          writeDescriptionPairs(file, "extra_info", *additionalInfo);
        }
        CLSFileWriteHashEnd(file);
        CLSFileWriteSectionEnd(file);
      });
}

// ---- Key-values --------------------------------------------------------------

void CLSUserLoggingRecordUserKeyValue(const std::optional<std::string>& key,
                                      const os::Value& value) {
  if (!_clsContext.readonly || !_clsContext.writable) return;
  CLSUserLoggingRecordKeyValue(key, value, &_clsContext.readonly->logging.userKVStorage,
                               &_clsContext.writable->logging.userKVCount);
}

void CLSUserLoggingRecordInternalKeyValue(const std::optional<std::string>& key,
                                          const os::Value& value) {
  if (!_clsContext.readonly || !_clsContext.writable) return;
  CLSUserLoggingRecordKeyValue(key, value, &_clsContext.readonly->logging.internalKVStorage,
                               &_clsContext.writable->logging.internalKVCount);
}

void CLSUserLoggingRecordKeyValue(const std::optional<std::string>& key, const os::Value& value,
                                  CLSUserLoggingKVStorage* storage, uint32_t* counter) {
  if (!key) {
    CLS_LOG_WARN("User provided bad key\n");
    return;
  }
  if (!CLSContextIsInitialized()) return;
  std::optional<std::string> text;
  if (!value.isNull()) text = userLoggingDescription(value);
  CLSUserLoggingWriteKeyValue(*key, text, storage, counter);
}

void CLSUserLoggingWriteInternalKeyValue(const std::string& key,
                                         const std::optional<std::string>& value) {
  if (!_clsContext.readonly || !_clsContext.writable) return;
  CLSUserLoggingWriteKeyValue(key, value, &_clsContext.readonly->logging.internalKVStorage,
                              &_clsContext.writable->logging.internalKVCount);
}

void CLSUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& value,
                                 CLSUserLoggingKVStorage* storage, uint32_t* counter) {
  if (!storage || !counter) {
    CLS_LOG_ERROR("Bad parameters\n");
    return;
  }
  const CLSLaunchFolder* launch = CLSContextLaunchFolder();
  std::unique_lock<std::mutex> hold(loggingLock());
  CLSFile file;
  if (!CLSFileInitWithPathMode(&file, launch, storage->incrementalPath, true, true)) {
    const int error = errno;
    CLS_LOG_ERROR("Unable to open k-v file\n");
    hold.unlock();
    sayRecordFailure("open the record", storage->incrementalPath, error);
    return;
  }
  CLSFileWriteSectionStart(&file, "kv");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryHexEncodedString(&file, "key", key.c_str());
  if (value) {
    CLSFileWriteHashEntryHexEncodedString(&file, "value", value->c_str());
  } else {
    CLSFileWriteHashEntryString(&file, "value", nullptr);
  }
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  CLSFileClose(&file);
  const int error = file.error;
  *counter += 1;
  // Writes made before the queued compaction runs may pass the threshold,
  // so any count from the threshold on triggers one.
  const bool compact = *counter >= storage->compactionThreshold && storage->compactionThreshold > 0;
  hold.unlock();
  if (error != 0) sayRecordFailure("write the record", storage->incrementalPath, error);
  if (compact) {
    if (auto queue = loggingQueue()) {
      queue->async([launch, storage, counter] {
        std::lock_guard<std::mutex> hold(loggingLock());
        if (*counter < storage->compactionThreshold) return;
        // Not compacted while its files cannot be read: tried again at the
        // next write.
        if (compactKVEntriesLocked(launch, storage)) *counter = 0;
      });
    }
  }
}

std::optional<std::vector<std::pair<std::string, std::string>>> CLSUserLoggingGetOrderedKVEntries(
    const CLSUserLoggingKVStorage* storage, bool decode) {
  if (!storage) {
    CLS_LOG_ERROR("storage invalid\n");
    return std::nullopt;
  }
  std::lock_guard<std::mutex> hold(loggingLock());
  return orderedKVEntriesLocked(CLSContextLaunchFolder(), storage, decode);
}

namespace {
std::optional<std::vector<std::pair<std::string, std::string>>> orderedKVEntriesLocked(
    const CLSLaunchFolder* launch, const CLSUserLoggingKVStorage* storage, bool decode) {
  std::vector<std::pair<std::string, std::string>> ordered;
  if (!CLSContextIsInitialized()) return ordered;
  auto keepKV = [](const os::Value& section) -> os::Value {
    const os::Value* kv = section.find("kv");
    return kv ? *kv : os::Value();
  };
  // A file that cannot be read for now (no memory, an I/O error) is not
  // one without keys: nothing is answered then, and nothing is compacted
  // over it.
  bool failed = false;
  auto read = [&](const char* path) {
    if (!path || !*path) return os::Array();
    // An absent file (or folder) holds no keys. A folder on the way that
    // cannot be entered is named by the read.
    const CLSRecordFolder folder(launch, path);
    if (!folder) {
      if (errno == ENOENT) return os::Array();
    } else {
      const os::Found<struct stat> look = os::lookAt(folder.fd(), folder.name(), path);
      if (look.isAbsent()) return os::Array();
      if (look.hasFailed()) {
        failed = true;
        CLSConsoleLog(
            std::string("[Dozedudezar:Crash] Unable to look at the record ") + path +
            ", its keys kept as they are: " + strerror(look.code() != 0 ? look.code() : EIO));
        return os::Array();
      }
    }
    os::ErrorPtr error;
    auto sections = CLSFileReadSections(launch, path, true, keepKV, &error);
    if (!sections && CLSFileReadFailedForNow(error)) {
      failed = true;
      CLSConsoleLog(std::string("[Dozedudezar:Crash] Unable to read the record ") + path +
                    ", its keys kept as they are: " + strerror(os::posixCode(error)));
    }
    return sections.value_or(os::Array());
  };
  os::Array compacted = read(storage->compactedPath);
  os::Array incremental = read(storage->incrementalPath);
  if (failed) return std::nullopt;
  // Key to its place in `ordered`; a key set again moves to the end.
  std::map<std::string, size_t, std::less<>> index;
  auto erase = [&](const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    const size_t at = it->second;
    index.erase(it);
    ordered.erase(ordered.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& entry : index) {
      if (entry.second > at) --entry.second;
    }
  };
  auto set = [&](const std::string& key, const std::string& value) {
    erase(key);
    index[key] = ordered.size();
    ordered.emplace_back(key, value);
  };
  auto text = [&](const std::string& hex) {
    return decode ? CLSFileHexDecodeString(hex.c_str()) : hex;
  };
  for (const os::Value& kv : compacted) {
    const std::string* key = kv["key"].getString();
    const std::string* value = kv["value"].getString();
    if (!key || !value) {
      CLS_LOG_ERROR("compacted key/value contains a nil and must be dropped\n");
      continue;
    }
    set(text(*key), text(*value));
  }
  for (const os::Value& kv : incremental) {
    const std::string* key = kv["key"].getString();
    const os::Value* value = kv.find("value");
    if (!key || !value || (!value->isNull() && !value->isString())) {
      CLS_LOG_ERROR("incremental key/value contains a nil and must be dropped\n");
      continue;
    }
    if (value->isNull()) {
      erase(text(*key));
    } else {
      set(text(*key), text(*value->getString()));
    }
  }
  return ordered;
}
}  // namespace

std::optional<os::Dictionary> CLSUserLoggingGetCompactedKVEntries(
    const CLSUserLoggingKVStorage* storage, bool decode) {
  auto ordered = CLSUserLoggingGetOrderedKVEntries(storage, decode);
  if (!ordered) return std::nullopt;
  os::Dictionary result;
  for (auto& [key, value] : *ordered) result[key] = value;
  return result;
}

void CLSUserLoggingCompactKVEntries(CLSUserLoggingKVStorage* storage) {
  if (!storage) {
    CLS_LOG_ERROR("Error: storage invalid\n");
    return;
  }
  std::lock_guard<std::mutex> hold(loggingLock());
  compactKVEntriesLocked(CLSContextLaunchFolder(), storage);
}

namespace {
bool compactKVEntriesLocked(const CLSLaunchFolder* launch, CLSUserLoggingKVStorage* storage) {
  auto ordered = orderedKVEntriesLocked(launch, storage, false);
  if (!ordered) return false;
  // The new compacted file is written beside the old one, synced, renamed
  // into place and its folder synced; only then is the incremental file
  // removed. A crash or a power cut at any point leaves every key readable
  // from the files in place.
  const std::string temporary = hiddenSibling(storage->compactedPath);
  // Made and renamed within the launch's folder held open, or, for files
  // kept elsewhere, within their folder held here: never by path.
  int from = -1, to = -1;
  const char* fromName = "";
  const char* toName = "";
  const bool inLaunchFolder =
      CLSLaunchFolderEntry(launch, temporary.c_str(), &from, &fromName) &&
      CLSLaunchFolderEntry(launch, storage->compactedPath, &to, &toName);
  std::optional<os::HeldFolder> folder;
  std::optional<os::OwnFile> written;
  std::string temporaryName, compactedName;
  CLSFile file;
  if (inLaunchFolder) {
    if (!CLSFileInitWithPathMode(&file, launch, temporary.c_str(), false, true)) {
      CLS_LOG_WARN("Error: Unable to open compacted k-v file\n");
      return true;
    }
  } else {
    os::ErrorPtr openError;
    if (auto holding = os::HeldFolder::openHolding(storage->compactedPath, &compactedName);
        holding.isHere())
      folder = std::move(holding).value();
    else
      openError = holding.error();
    temporaryName = "." + compactedName;
    if (folder) {
      if (auto made = folder->openFile(temporaryName, os::OwnFile::Access::Truncate, 0644);
          made.isHere())
        written = std::move(made).value();
      else
        openError = made.error();
    }
    // The record writer closes a descriptor of its own; the file stays
    // open here to be synced before its rename.
    const int fd = written ? ::fcntl(written->fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0 || !CLSFileInitWithDescriptor(&file, fd, true)) {
      CLS_LOG_WARN("Error: Unable to open compacted k-v file %s: %s\n", temporary.c_str(),
                   openError ? openError->localizedDescription().c_str() : strerror(errno));
      return true;
    }
  }
  auto removeTemporary = [&] {
    if (folder)
      folder->removeOwnFile(temporaryName, os::NotOursThere::Leave);
    else
      CLSUnlinkIfExists(launch, temporary.c_str());
  };
  size_t skip = 0;
  if (ordered->size() > storage->maxCount) {
    CLS_LOG_INFO("Truncating KV set, which is above max %d\n", static_cast<int>(storage->maxCount));
    skip = ordered->size() - storage->maxCount;
  }
  bool ok = true;
  for (size_t i = skip; i < ordered->size(); ++i) {
    ok = CLSFileWriteSectionStart(&file, "kv") && ok;
    ok = CLSFileWriteHashStart(&file) && ok;
    ok = CLSFileWriteHashEntryString(&file, "key", (*ordered)[i].first.c_str()) && ok;
    ok = CLSFileWriteHashEntryString(&file, "value", (*ordered)[i].second.c_str()) && ok;
    ok = CLSFileWriteHashEnd(&file) && ok;
    ok = CLSFileWriteSectionEnd(&file) && ok;
  }
  // A compacted file that did not reach the disk whole must not replace the
  // files that hold the keys now.
  if (!CLSFileClose(&file) || !ok) {
    CLS_LOG_WARN("Error: Unable to open compacted k-v file\n");
    removeTemporary();
    return true;
  }
  if (folder) {
    // Only a file of our own at the compacted name is replaced: anything
    // else there fails the rename and stays.
    os::ErrorPtr moveError;
    if (!written->sync(&moveError) ||
        !folder->rename(temporaryName, compactedName, os::HeldFolder::Onto::OwnFile, &moveError)) {
      CLS_LOG_WARN("Error: Unable to put the compacted KV store in place %s: %s\n",
                   storage->compactedPath,
                   moveError ? moveError->localizedDescription().c_str() : "unknown error");
      removeTemporary();
      return true;
    }
    folder->sync();
  } else if (!syncEntry(from, fromName) ||
             os::renameOwnAtSignalSafe(from, fromName, to, toName) != 0) {
    CLS_LOG_WARN("Error: Unable to put the compacted KV store in place %s: %s\n",
                 storage->compactedPath, strerror(errno));
    CLSUnlinkIfExists(launch, temporary.c_str());
    return true;
  } else {
    fsync(to);
  }
  if (!CLSUnlinkIfExists(launch, storage->incrementalPath)) {
    CLS_LOG_WARN("Error: Unable to remove incremental KV store after compaction %s\n",
                 storage->incrementalPath);
  }
  return true;
}
}  // namespace
