// os::security keychain: the phone's keychain items, as the SecItem calls see
// them, for generic passwords (an item identified by service and account).
//
// What a caller may rely on:
//  - SecItemAdd / SecItemCopyMatching / SecItemUpdate / SecItemDelete take
//    attribute dictionaries with the platform's keys (kSecClass,
//    kSecAttrService, kSecAttrAccount, kSecValueData, kSecReturnData, ...) and
//    answer the platform's status codes: errSecSuccess, errSecDuplicateItem
//    (an item with the same class, service, account and access group exists),
//    errSecItemNotFound, errSecParam (malformed query), errSecUnimplemented (a
//    class other than generic password or key, see SecKey.h), errSecDecode (the store cannot be
//    read back: wrong key, damaged or foreign file) and errSecIO (the store
//    cannot be written).
//  - A query matches the items whose attributes equal every attribute it
//    names; kSecMatchLimit defaults to one item. Results: the data
//    (kSecReturnData), the attributes (kSecReturnAttributes, with the data
//    under kSecValueData when both are asked), or an array of those under
//    kSecMatchLimitAll.
//  - Every item lives in one store file outside the app's container, sealed
//    with AES-256-GCM under a random 256-bit key kept in a key file beside it.
//    Both files are written atomically with mode 0600 inside a folder of mode
//    0700 (as is every folder made on the way to it); nothing of an item is
//    ever written in the clear. A store that fails to open is never
//    overwritten: every call answers errSecDecode until it is repaired or
//    removed.
//  - The folder is the keychain's own: it is made and entered without
//    following a link, and its two files are opened in it (never through a
//    link, never waiting on a FIFO, only as a regular file with one link,
//    read within a bound). A symbolic link in the folder's place, or
//    anything but a file of the keychain's own or a folder in a file's place
//    (a symbolic link, a FIFO, a socket, a file with a second name), is never
//    read or written: it is moved aside, as it is, to "<name>.moved-aside"
//    (then ".moved-aside-2", ...), said in one line on standard error
//    ("keychain: PATH was a symbolic link, not a file of the app's own; it
//    is moved aside, as it was, to PATH.moved-aside"), and the keychain
//    makes its own there. A key moved aside leaves a store sealed with it
//    unopened, as a missing key does (errSecDecode). An entry that cannot be
//    moved aside answers errSecDecode, named with its kind and the system's
//    reason. A folder in a file's place is left as it is and answers
//    errSecDecode ("Is a directory").
//  - The folder is held open from the first call that finds or makes it
//    (its claim) for as long as the store stays in that folder: every later
//    call reaches the files through it. A folder moved, or exchanged with
//    another, at its path meanwhile is never read or written; the next call
//    says so in one line ("keychain: the folder DIR is no longer the
//    keychain's folder ...") and the keychain goes on in the folder it
//    holds. A held folder that was removed is claimed anew.
//  - At its claim, under the exclusive lock, the keychain takes away what a
//    stopped write or removal of its own left in the folder (a temporary
//    ".keychain.sealed.tmp.XXXXXX", a hidden ".keychain.key.removing.TOKEN",
//    nested forms too) and names anything else bearing such a name (a
//    link, a FIFO, a hard link), left as it is, in one "keychain: ..." line.
//    A save, whatever number of items it changes, is one atomic replace of
//    the store, so a kill leaves the items before it or after it.
//  - The store folder is a setting: setStoreDirectory() (tests use a fresh
//    temporary folder); by default $XDG_DATA_HOME/morvi-keychain, or
//    $HOME/.local/share/morvi-keychain ($HOME unset: the user database's home
//    folder). With no home at all there is no default store: every call
//    answers errSecIO.
//  - Thread-safe, and safe between processes sharing one store: each call
//    reads and (when it changes something) rewrites the store under a lock
//    on the store's folder that other processes honour too (shared for a
//    read, exclusive for a change), so no process's change is lost, the key
//    is made once, and a reader sees only whole states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

namespace os::security {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// Attribute and query keys (the platform's short names).
inline constexpr const char* kSecClass = "class";
inline constexpr const char* kSecClassGenericPassword = "genp";
inline constexpr const char* kSecAttrService = "svce";
inline constexpr const char* kSecAttrAccount = "acct";
inline constexpr const char* kSecAttrAccessGroup = "agrp";
inline constexpr const char* kSecAttrAccessible = "pdmn";
inline constexpr const char* kSecAttrLabel = "labl";
inline constexpr const char* kSecAttrGeneric = "gena";
inline constexpr const char* kSecAttrDescription = "desc";
inline constexpr const char* kSecAttrCreationDate = "cdat";
inline constexpr const char* kSecAttrModificationDate = "mdat";
inline constexpr const char* kSecAttrSynchronizable = "sync";
inline constexpr const char* kSecValueData = "v_Data";
inline constexpr const char* kSecReturnData = "r_Data";
inline constexpr const char* kSecReturnAttributes = "r_Attributes";
inline constexpr const char* kSecMatchLimit = "m_Limit";
inline constexpr const char* kSecMatchLimitOne = "m_LimitOne";
inline constexpr const char* kSecMatchLimitAll = "m_LimitAll";
// Accessibility values (stored and matched; this stand-in has no lock state).
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "ck";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly = "cku";
inline constexpr const char* kSecAttrAccessibleWhenUnlocked = "ak";
inline constexpr const char* kSecAttrAccessibleWhenUnlockedThisDeviceOnly = "aku";

// Adds an item. `result`, when given, receives what the kSecReturn... keys of
// `attributes` ask for (Null otherwise).
OSStatus SecItemAdd(const Dictionary& attributes, Value* result = nullptr);
// Finds items; `result` receives what the query asks for.
OSStatus SecItemCopyMatching(const Dictionary& query, Value* result = nullptr);
// Changes the attributes (and kSecValueData) of every matching item.
OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& attributesToUpdate);
// Removes every matching item.
OSStatus SecItemDelete(const Dictionary& query);
// A short English text for a status code.
std::string SecCopyErrorMessageString(OSStatus status);

class Keychain {
 public:
  // The folder holding the store and its key; created (0700) on first write.
  static void setStoreDirectory(const std::string& path);
  static std::string storeDirectory();
  static std::string storePath();  // <dir>/keychain.sealed
  static std::string keyPath();    // <dir>/keychain.key

  // Generic-password conveniences over the SecItem calls.
  // Adds the item, or replaces its data when it exists.
  static OSStatus setPassword(std::string_view service, std::string_view account,
                              const Data& password);
  // The data of the item; nullopt with `status` errSecItemNotFound (or the
  // failure) when there is none.
  static std::optional<Data> password(std::string_view service, std::string_view account,
                                      OSStatus* status = nullptr);
  static OSStatus deletePassword(std::string_view service, std::string_view account);

  // After a call of this thread that answered errSecIO or errSecDecode: why,
  // naming the file or folder and the system's reason ("Could not write
  // “DIR/keychain.sealed”: No space left on device").
  static std::string lastFailure();
};

}  // namespace os::security
