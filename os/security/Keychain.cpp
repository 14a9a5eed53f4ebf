#include "os/security/Keychain.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/SystemCalls.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserFolders.h"

namespace os::security {
namespace {

constexpr char kMagic[4] = {'M', 'K', 'C', 'H'};
constexpr uint8_t kFormatVersion = 1;
constexpr size_t kHeaderSize = sizeof(kMagic) + 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Key items (SecKey.h) share the store and its matching.
constexpr const char* kSecClassKeyItems = "keys";

// The items of the store, or a status when it cannot be read.
struct Loaded {
  OSStatus status = errSecSuccess;
  Array items;
  Data key;  // empty when no key file exists yet
};

// The last store read or written, with the exact bytes of its files: while
// the files still hold those bytes, their items are known without opening
// the seal and parsing them again (a lookup followed by a change, such as an
// add that finds a duplicate and then the update, opens the store once).
struct LoadedCache {
  std::string directory;
  Data key;
  Data sealed;
  Array items;
  bool valid = false;
};

struct State {
  std::mutex mu;
  std::string directory;
  LoadedCache cache;
  // The keychain's folder, held open from the act that first finds or makes
  // it (its claim) for as long as the store stays in `heldFor`: every later
  // act reaches the files through it, so a folder put in its place at the
  // path (a swap, an exchange) is never read or written.
  std::optional<HeldFolder> held;
  std::string heldFor;
  bool awaySaid = false;  // said that the held folder is no longer at its path
};

State& state() {
  static State* s = new State;
  return *s;
}

// Why this thread's last call answered errSecIO or errSecDecode. Kept in
// storage that needs no destructor: a thread-local string would be freed as
// each thread ends, the main one's after exit handlers that may still log a
// failure, and a string allocated per thread would be lost with each worker
// thread that ends. A longer text keeps its start and says it was cut.
constexpr size_t kLastFailureBytes = 8192;
thread_local char lastFailureText[kLastFailureBytes];
thread_local size_t lastFailureLength = 0;

void setLastFailure(const std::string& why) {
  static constexpr char kCut[] = "\u2026";  // an ellipsis, in UTF-8
  if (why.size() < kLastFailureBytes) {
    std::memcpy(lastFailureText, why.data(), why.size());
    lastFailureLength = why.size();
    return;
  }
  size_t keep = kLastFailureBytes - sizeof(kCut);
  // Never cut inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(why[keep]) & 0xC0) == 0x80) --keep;
  std::memcpy(lastFailureText, why.data(), keep);
  std::memcpy(lastFailureText + keep, kCut, sizeof(kCut) - 1);
  lastFailureLength = keep + sizeof(kCut) - 1;
}

// Keeps `why` (a file and the system's reason) for Keychain::lastFailure()
// and answers `status`.
OSStatus failed(OSStatus status, const std::string& why) {
  setLastFailure(why);
  return status;
}

std::string errorText(const ErrorPtr& error, const std::string& path, const char* what) {
  if (error) return error->localizedDescription();
  return std::string(what) + " \u201c" + path + "\u201d";
}

// Beside the user's data folder; empty when the user has no home at all (no
// shared folder stands in for it: the store then cannot be used).
std::string defaultDirectory() {
  auto dataHome = UserFolders::dataHome();
  return dataHome ? *dataHome + "/morvi-keychain" : std::string();
}

std::string directoryLocked() {
  State& s = state();
  return s.directory.empty() ? defaultDirectory() : s.directory;
}

bool seal(const Data& key, const Data& plain, Data& out) {
  Data nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), int(nonce.size())) != 1) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  out.assign(kMagic, kMagic + sizeof(kMagic));
  out.push_back(kFormatVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  size_t cipherAt = out.size();
  out.resize(cipherAt + plain.size() + kTagSize);
  int len = 0, total = 0;
  bool ok =
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      // The header is authenticated too, so a changed version byte is refused.
      EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), int(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(ctx, out.data() + cipherAt, &len, plain.data(), int(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx, out.data() + cipherAt + total, &len) == 1;
  total += len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                                 out.data() + cipherAt + total) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(cipherAt + total + kTagSize);
  return ok;
}

bool open(const Data& key, const Data& sealed, Data& plain) {
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize) return false;
  if (std::memcmp(sealed.data(), kMagic, sizeof(kMagic)) != 0) return false;
  if (sealed[sizeof(kMagic)] != kFormatVersion) return false;
  const uint8_t* nonce = sealed.data() + kHeaderSize;
  const uint8_t* cipher = nonce + kNonceSize;
  size_t cipherLen = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
  Data tag(sealed.end() - kTagSize, sealed.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  plain.assign(cipherLen, 0);
  int len = 0, total = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, sealed.data(), int(kHeaderSize)) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, cipher, int(cipherLen)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + total, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    plain.assign(plain.size(), 0);
    plain.clear();
  }
  return ok;
}

// An entry of the keychain's folder that is not the keychain's own is moved
// aside, as it is, and said in one line: the keychain makes its own there.
void sayMovedAside(const std::string& entry, const std::string& kind, const std::string& movedTo,
                   const char* what) {
  std::fprintf(stderr,
               "keychain: %s was %s, not a %s of the app's own; it is moved aside, as it was, "
               "to %s\n",
               Strings::escapingStrayBytes(entry).c_str(), kind.c_str(), what,
               Strings::escapingStrayBytes(movedTo).c_str());
  std::fflush(stderr);
}

// The keychain's own names: what a stopped write or removal of the keychain
// leaves (".keychain.sealed.tmp.XXXXXX", ".keychain.key.removing.TOKEN") is
// made for one of these.
bool isKeychainFileName(const std::string& name) {
  return name == "keychain.sealed" || name == "keychain.key";
}

// The folder claimed for `dir` (State::held), claimed now when it is not
// yet: found (or, with `create`, made) as the path forms reach it, a link
// in its place moved aside and said. Answers errSecItemNotFound when there
// is no folder and `create` is not asked, and sets `claimedNow` when this
// act claimed it. A held folder that was removed holds nothing of the
// keychain's any more: the folder at `dir` is claimed anew. One that is no
// longer at `dir` (moved, or exchanged with another folder) stays the
// keychain's: what stands at `dir` now is not, and is said once.
// Called with the state's lock held.
OSStatus claimedFolder(const std::string& dir, bool create, bool* claimedNow) {
  State& s = state();
  *claimedNow = false;
  if (s.held && s.heldFor == dir) {
    // A look that fails for now tells nothing: the folder held stays held,
    // and nothing is said of where it is.
    struct stat st {};
    const bool looked = ::fstat(s.held->fd(), &st) == 0;
    if (!looked || st.st_nlink > 0) {
      const Found<bool> at = looked ? s.held->isAt(dir) : Found<bool>::failed(nullptr);
      if (!at.isHere()) {
        // kept as it is
      } else if (at.value()) {
        s.awaySaid = false;
      } else if (!s.awaySaid) {
        s.awaySaid = true;
        std::fprintf(stderr,
                     "keychain: the folder %s is no longer the keychain's folder (it was moved "
                     "or another was put in its place); the keychain keeps its items in the "
                     "folder it holds and leaves what is at %s as it is\n",
                     Strings::escapingStrayBytes(dir).c_str(),
                     Strings::escapingStrayBytes(dir).c_str());
        std::fflush(stderr);
      }
      return errSecSuccess;
    }
    s.held.reset();
  }
  if (!create) {
    // Looked at as the path forms reach it, no link on the way followed.
    if (ownFileKind(dir).isAbsent()) return errSecItemNotFound;
  }
  ErrorPtr error;
  auto folder = HeldFolder::make(
      dir,
      [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        sayMovedAside(entry, kind, movedTo, "folder");
      },
      &error);
  if (!folder) return failed(errSecIO, errorText(error, dir, "Could not create folder"));
  s.held = std::move(folder);
  s.heldFor = dir;
  s.awaySaid = false;
  *claimedNow = true;
  return errSecSuccess;
}

// Other processes may use the same store (every run without a container of
// its own shares the default one). Each call therefore holds an advisory
// lock on the store's folder across processes: shared while it reads,
// exclusive for the whole read-change-write (so that no process writes a
// store made from items it read before another process's change) and for
// making the key (so that there is only ever one). Files are replaced by
// rename, so the lock is released by closing the folder. The lock is taken
// on a description of the held folder of the act's own, so it is this
// act's (a forked child's act holds its own) and ends with the act.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  int fd() const { return folder_ ? folder_->fd() : -1; }

  // Locks the folder `dir`. With `create` a missing folder is made first
  // (mode 0700, as every folder made on the way to it); without, a missing
  // folder answers errSecItemNotFound (nothing is stored). Anything but a
  // folder at its place is moved aside, said in one line, and a folder of
  // the keychain's own made there. No folder (no home), or a folder that
  // cannot be made or locked: errSecIO. At the claim, what a stopped write
  // or removal of the keychain left in the folder is taken away, under the
  // exclusive lock (another process's write in progress is not stopped).
  // Called with the state's lock held.
  OSStatus lock(const std::string& dir, bool exclusive, bool create) {
    if (dir.empty()) return failed(errSecIO, "no folder for the keychain (no home folder)");
    bool claimedNow = false;
    if (OSStatus s = claimedFolder(dir, create, &claimedNow)) return s;
    ErrorPtr error;
    folder_ = state().held->reopen(&error);
    if (!folder_) return failed(errSecIO, errorText(error, dir, "Could not open folder"));
    if (OSStatus s = take(dir, exclusive || claimedNow)) {
      // Claimed again at the next act, so what a kill left is still taken away.
      if (claimedNow) state().held.reset();
      return s;
    }
    if (claimedNow) {
      const Leftovers left = folder_->takeAwayLeftovers(isKeychainFileName);
      if (!left.empty()) {
        std::fprintf(stderr, "keychain: %s\n", left.line(dir).c_str());
        std::fflush(stderr);
      }
      if (!exclusive) return take(dir, false);
    }
    return errSecSuccess;
  }

 private:
  OSStatus take(const std::string& dir, bool exclusive) {
    if (os::sys::flock(folder_->fd(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
      return failed(errSecIO, "Could not lock \u201c" + dir + "\u201d: " + std::strerror(errno));
    }
    return errSecSuccess;
  }

  std::optional<HeldFolder> folder_;
};

// Nothing the keychain writes comes near these: a bigger file is not its own
// and is not read.
constexpr uint64_t kKeyFileBound = 4096;
constexpr uint64_t kStoreFileBound = 64u << 20;

// The bytes of the keychain's file `name` in `folder`; nullopt with
// `missing` when there is none. An entry there that is not a file of the
// keychain's own (a link, a FIFO, a file with a second name, ...) is never
// opened: it is moved aside, said in one line, and counts as missing.
std::optional<Data> readKeychainFile(int folder, const std::string& dir, const char* name,
                                     uint64_t bound, bool* missing, std::string* why) {
  *missing = false;
  const std::string path = FileManager::join(dir, name);
  ErrorPtr error;
  auto found = OwnFile::openAt(folder, name, OwnFile::Access::Read, path);
  if (!found.isHere()) {
    error = found.error();
    const std::string kind = found.kind();
    if (found.isAbsent()) {
      *missing = true;
      return std::nullopt;
    }
    if (kind.empty()) {
      *why = errorText(error, path, "Could not read");
      return std::nullopt;
    }
    if (kind == FileKind::Folder) {
      // Left as it is: the store cannot be read until it is repaired.
      *why = "Could not read \u201c" + path + "\u201d: " + std::strerror(EISDIR);
      return std::nullopt;
    }
    ErrorPtr moveError;
    auto movedTo = moveAsideAt(folder, name, path, &moveError);
    if (!movedTo) {
      if (posixCode(moveError) == ENOENT) {  // gone meanwhile
        *missing = true;
        return std::nullopt;
      }
      *why = "Could not read \u201c" + path + "\u201d: it is " + kind +
             ", not a file of the app's own, and cannot be moved aside: " +
             std::strerror(posixCode(moveError));
      return std::nullopt;
    }
    sayMovedAside(path, kind, *movedTo, "file");
    *missing = true;
    return std::nullopt;
  }
  std::optional<OwnFile> file = std::move(found).value();
  auto bytes = file->readAll(bound, &error);
  if (!bytes && fileKind(error).is() == FileKind::Oversized) {
    // Bigger than the keychain ever writes: not its own either. Moved aside
    // like any other such entry, and the keychain makes its own.
    const std::string kind = fileKind(error);
    file.reset();
    ErrorPtr moveError;
    auto movedTo = moveAsideAt(folder, name, path, &moveError);
    if (!movedTo && posixCode(moveError) != ENOENT) {
      *why = "Could not read \u201c" + path + "\u201d: it is " + kind +
             ", not a file of the app's own, and cannot be moved aside: " +
             std::strerror(posixCode(moveError));
      return std::nullopt;
    }
    if (movedTo) sayMovedAside(path, kind, *movedTo, "file");
    *missing = true;
    return std::nullopt;
  }
  if (!bytes) *why = errorText(error, path, "Could not read");
  return bytes;
}

// Called with the state's lock and the folder's lock held.
Loaded load(int folder, const std::string& dir) {
  Loaded l;
  const std::string storeFile = FileManager::join(dir, "keychain.sealed");
  const std::string keyFile = FileManager::join(dir, "keychain.key");
  auto unreadable = [&](std::string why) {
    l.status = failed(errSecDecode, std::move(why));
    return l;
  };
  bool missing = false;
  std::string why;
  auto key = readKeychainFile(folder, dir, "keychain.key", kKeyFileBound, &missing, &why);
  if (!key && !missing) return unreadable(why);
  if (key) {
    if (key->size() != kKeySize) {
      return unreadable("Could not read \u201c" + keyFile + "\u201d: it holds " +
                        std::to_string(key->size()) + " bytes, not a key of " +
                        std::to_string(kKeySize));
    }
    l.key = std::move(*key);
  }
  auto sealed = readKeychainFile(folder, dir, "keychain.sealed", kStoreFileBound, &missing, &why);
  if (!sealed && missing) return l;
  LoadedCache& cache = state().cache;
  if (sealed && cache.valid && cache.directory == dir && cache.key == l.key &&
      cache.sealed == *sealed) {
    l.items = cache.items;
    return l;
  }
  cache.valid = false;
  if (!sealed) return unreadable(why);
  if (l.key.empty()) {
    return unreadable("Could not read \u201c" + storeFile + "\u201d: its key file \u201c" +
                      keyFile + "\u201d is missing");
  }
  Data plain;
  if (!open(l.key, *sealed, plain)) {
    return unreadable(
        "Could not read \u201c" + storeFile +
        "\u201d: it does not open with its key (damaged, or sealed with another key)");
  }
  ErrorPtr error;
  Value items = PropertyList::read(plain, &error);
  std::fill(plain.begin(), plain.end(), 0);
  if (error || !items.isArray()) {
    return unreadable("Could not read \u201c" + storeFile + "\u201d: its items do not read");
  }
  l.items = std::move(*items.getArray());
  cache = LoadedCache{dir, l.key, std::move(*sealed), l.items, true};
  return l;
}

// Called with the state's lock and the folder's exclusive lock held.
OSStatus save(int folder, const std::string& dir, Loaded& l) {
  LoadedCache& cache = state().cache;
  cache.valid = false;
  ErrorPtr error;
  if (l.key.empty()) {
    Data key(kKeySize);
    if (RAND_bytes(key.data(), int(key.size())) != 1) {
      return failed(errSecIO, "no random bytes for a new keychain key");
    }
    const std::string keyFile = FileManager::join(dir, "keychain.key");
    if (!writeOwnFileAtomicallyAt(
            folder, "keychain.key", keyFile,
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), &error,
            0600)) {
      return failed(errSecIO, errorText(error, keyFile, "Could not write"));
    }
    l.key = std::move(key);
  }
  Data plain = PropertyList::write(Value(l.items), PropertyListFormat::Binary, &error);
  if (error) return errSecParam;
  Data sealed;
  bool ok = seal(l.key, plain, sealed);
  std::fill(plain.begin(), plain.end(), 0);
  if (!ok) return failed(errSecIO, "the keychain's items could not be sealed");
  const std::string storeFile = FileManager::join(dir, "keychain.sealed");
  if (!writeOwnFileAtomicallyAt(
          folder, "keychain.sealed", storeFile,
          std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), &error,
          0600)) {
    return failed(errSecIO, errorText(error, storeFile, "Could not write"));
  }
  cache = LoadedCache{dir, l.key, std::move(sealed), l.items, true};
  return errSecSuccess;
}

bool isControlKey(std::string_view key) {
  return key.starts_with("r_") || key.starts_with("m_") || key.starts_with("u_");
}

// Attributes that take part in matching (everything but the controls and the
// secret itself).
bool isMatchAttribute(std::string_view key) {
  return !isControlKey(key) && key != kSecValueData;
}

OSStatus checkClass(const Dictionary& d) {
  const Value* cls = nullptr;
  if (auto it = d.find(kSecClass); it != d.end()) cls = &it->second;
  if (!cls || !cls->isString()) return errSecParam;
  if (*cls->getString() != kSecClassGenericPassword && *cls->getString() != kSecClassKeyItems) {
    return errSecUnimplemented;
  }
  return errSecSuccess;
}

bool matches(const Dictionary& item, const Dictionary& query) {
  for (const auto& [k, v] : query) {
    if (!isMatchAttribute(k)) continue;
    auto it = item.find(k);
    if (it == item.end() || it->second != v) return false;
  }
  return true;
}

std::string primaryPart(const Dictionary& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() ? it->second.asString() : std::string();
}

// The attributes that make an item unique within its class: service and
// account for passwords; tag, key class, type and public-key hash for keys.
bool samePrimaryKey(const Dictionary& a, const Dictionary& b) {
  auto value = [](const Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() ? it->second : Value();
  };
  if (value(a, kSecClass) != value(b, kSecClass)) return false;
  if (value(a, kSecClass).asString() == kSecClassKeyItems) {
    for (const char* k : {"atag", "kcls", "type", "klbl", kSecAttrAccessGroup}) {
      if (value(a, k) != value(b, k)) return false;
    }
    return true;
  }
  for (const char* k : {kSecAttrService, kSecAttrAccount, kSecAttrAccessGroup}) {
    if (primaryPart(a, k) != primaryPart(b, k)) return false;
  }
  return true;
}

bool wants(const Dictionary& q, const char* key) {
  auto it = q.find(key);
  return it != q.end() && it->second.asBool(false);
}

Value resultFor(const Dictionary& item, const Dictionary& q) {
  bool data = wants(q, kSecReturnData);
  bool attrs = wants(q, kSecReturnAttributes);
  if (attrs) {
    Dictionary out;
    for (const auto& [k, v] : item) {
      if (k != kSecValueData || data) out[k] = v;
    }
    return Value(std::move(out));
  }
  if (data) {
    auto it = item.find(kSecValueData);
    return it != item.end() ? it->second : Value(Data());
  }
  return Value();
}

OSStatus checkValueData(const Dictionary& d) {
  auto it = d.find(kSecValueData);
  if (it != d.end() && !it->second.isData()) return errSecParam;
  return errSecSuccess;
}

}  // namespace

OSStatus SecItemAdd(const Dictionary& attributes, Value* result) {
  if (result) *result = Value();
  if (OSStatus s = checkClass(attributes)) return s;
  if (OSStatus s = checkValueData(attributes)) return s;
  Dictionary item;
  for (const auto& [k, v] : attributes) {
    if (!isControlKey(k)) item[k] = v;
  }
  Date now = Date::now();
  item[kSecAttrCreationDate] = Value(now);
  item[kSecAttrModificationDate] = Value(now);

  std::lock_guard lock(state().mu);
  const std::string dir = directoryLocked();
  FolderLock folder;
  if (OSStatus s = folder.lock(dir, true, true)) return s;
  Loaded l = load(folder.fd(), dir);
  if (l.status) return l.status;
  for (const auto& existing : l.items) {
    if (const Dictionary* e = existing.getDictionary(); e && samePrimaryKey(*e, item)) {
      return errSecDuplicateItem;
    }
  }
  l.items.emplace_back(item);
  if (OSStatus s = save(folder.fd(), dir, l)) return s;
  if (result) *result = resultFor(item, attributes);
  return errSecSuccess;
}

OSStatus SecItemCopyMatching(const Dictionary& query, Value* result) {
  if (result) *result = Value();
  if (OSStatus s = checkClass(query)) return s;
  bool all = false;
  if (auto it = query.find(kSecMatchLimit); it != query.end()) {
    if (it->second.isString()) {
      all = *it->second.getString() == kSecMatchLimitAll;
    } else if (it->second.isNumber()) {
      all = it->second.asInt64() > 1;
    } else {
      return errSecParam;
    }
  }
  std::lock_guard lock(state().mu);
  const std::string dir = directoryLocked();
  FolderLock folder;
  if (OSStatus s = folder.lock(dir, false, false)) return s;
  Loaded l = load(folder.fd(), dir);
  if (l.status) return l.status;
  Array found;
  for (const auto& existing : l.items) {
    const Dictionary* e = existing.getDictionary();
    if (!e || !matches(*e, query)) continue;
    found.push_back(resultFor(*e, query));
    if (!all) break;
  }
  if (found.empty()) return errSecItemNotFound;
  if (result) *result = all ? Value(std::move(found)) : std::move(found.front());
  return errSecSuccess;
}

OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate) {
  if (OSStatus s = checkClass(query)) return s;
  for (const auto& [k, v] : attributesToUpdate) {
    if (isControlKey(k) || k == kSecClass) return errSecParam;
  }
  if (OSStatus s = checkValueData(attributesToUpdate)) return s;
  std::lock_guard lock(state().mu);
  const std::string dir = directoryLocked();
  FolderLock folder;
  if (OSStatus s = folder.lock(dir, true, false)) return s;
  Loaded l = load(folder.fd(), dir);
  if (l.status) return l.status;
  bool any = false;
  Date now = Date::now();
  Array updated = l.items;
  for (auto& existing : updated) {
    Dictionary* e = existing.getDictionary();
    if (!e || !matches(*e, query)) continue;
    any = true;
    for (const auto& [k, v] : attributesToUpdate) (*e)[k] = v;
    (*e)[kSecAttrModificationDate] = Value(now);
  }
  if (!any) return errSecItemNotFound;
  for (size_t i = 0; i < updated.size(); ++i) {
    for (size_t j = i + 1; j < updated.size(); ++j) {
      const Dictionary* a = updated[i].getDictionary();
      const Dictionary* b = updated[j].getDictionary();
      if (a && b && samePrimaryKey(*a, *b)) return errSecDuplicateItem;
    }
  }
  l.items = std::move(updated);
  return save(folder.fd(), dir, l);
}

OSStatus SecItemDelete(const Dictionary& query) {
  if (OSStatus s = checkClass(query)) return s;
  std::lock_guard lock(state().mu);
  const std::string dir = directoryLocked();
  FolderLock folder;
  if (OSStatus s = folder.lock(dir, true, false)) return s;
  Loaded l = load(folder.fd(), dir);
  if (l.status) return l.status;
  size_t before = l.items.size();
  std::erase_if(l.items, [&](const Value& v) {
    const Dictionary* e = v.getDictionary();
    return e && matches(*e, query);
  });
  if (l.items.size() == before) return errSecItemNotFound;
  return save(folder.fd(), dir, l);
}

std::string SecCopyErrorMessageString(OSStatus status) {
  switch (status) {
    case errSecSuccess:
      return "No error.";
    case errSecUnimplemented:
      return "Function or operation not implemented.";
    case errSecIO:
      return "I/O error.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecDecode:
      return "Unable to decode the provided data.";
    default:
      return "OSStatus " + std::to_string(status);
  }
}

std::string Keychain::lastFailure() {
  return std::string(lastFailureText, lastFailureLength);
}

void Keychain::setStoreDirectory(const std::string& path) {
  std::lock_guard lock(state().mu);
  state().directory = path;
}

std::string Keychain::storeDirectory() {
  std::lock_guard lock(state().mu);
  return directoryLocked();
}

std::string Keychain::storePath() {
  return FileManager::join(storeDirectory(), "keychain.sealed");
}
std::string Keychain::keyPath() {
  return FileManager::join(storeDirectory(), "keychain.key");
}

namespace {
Dictionary itemQuery(std::string_view service, std::string_view account) {
  return Dictionary{{kSecClass, Value(kSecClassGenericPassword)},
                    {kSecAttrService, Value(service)},
                    {kSecAttrAccount, Value(account)}};
}
}  // namespace

OSStatus Keychain::setPassword(std::string_view service, std::string_view account,
                               const Data& password) {
  Dictionary q = itemQuery(service, account);
  OSStatus s = SecItemUpdate(q, Dictionary{{kSecValueData, Value(password)}});
  if (s != errSecItemNotFound) return s;
  q[kSecValueData] = Value(password);
  q[kSecAttrAccessible] = Value(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  return SecItemAdd(q);
}

std::optional<Data> Keychain::password(std::string_view service, std::string_view account,
                                       OSStatus* status) {
  Dictionary q = itemQuery(service, account);
  q[kSecReturnData] = Value(true);
  Value result;
  OSStatus s = SecItemCopyMatching(q, &result);
  if (status) *status = s;
  if (s != errSecSuccess || !result.isData()) return std::nullopt;
  return *result.getData();
}

OSStatus Keychain::deletePassword(std::string_view service, std::string_view account) {
  return SecItemDelete(itemQuery(service, account));
}

}  // namespace os::security
