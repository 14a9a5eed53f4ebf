// CLSUserDefaults: the kit framework's own key-value store, kept as one
// property-list file under Application Support, for values the kits keep
// across launches (the installation identifier, the data-collection choice).
//
// What a caller may rely on:
//  - Changes stay in memory until synchronize(), which writes the whole
//    content atomically (write beside, rename) when it differs from what was
//    last written. A write that fails is not taken for written: the next
//    synchronize() tries again.
//  - The file is what the next start reads: within 1 MiB, as XML, or in
//    the binary form when XML would pass that. When the values fit neither
//    form, the file is written without the biggest of them, as few as make
//    it fit, never without the installation identifier and the
//    data-collection choice (kInstallationUUIDKey, kDataCollectionKey): one
//    line names the keys left out, which stay in the store for this run
//    only. A new identifier at each start would count every start as a new
//    install and tie no report to the ones before, and a choice lost would
//    collect what the user declined; what the other values hold is theirs
//    to make again.
//  - The file is read at creation; a file whose bytes do not read as a
//    dictionary gives an empty store. A read that fails for another reason
//    than absence (an I/O error, no memory, too many open files) is said in
//    one line naming the file and the system's reason, and the file is
//    never written over: each synchronize() reads it again first and
//    writes nothing while it still fails (the values set meanwhile are kept
//    in memory). A folder that cannot be looked at, entered or made for now
//    (at the read, or at the first write where there was none) is as unread
//    as such a file, said the same way, its path named. Once it reads, its
//    values stand: a value set meanwhile stays only under a key the file
//    does not hold (the others are named in one line), so an identifier
//    made while the file could not be read never replaces the one it
//    keeps.
//  - The folder and the file are the kit's own: the folder is made and
//    entered step by step from the container without following a link, and
//    only a regular file with one link is read (within a bound, never
//    waiting on a writer) or written over. Anything else in the folder's or
//    the file's place (a link, a hard-linked file, a FIFO, a folder with
//    what it holds) is moved aside whole, named with its path in one line,
//    and never read or removed; the store then starts empty.
//  - objectForKeyByMigratingFromNSUserDefaults() moves a value that only the
//    system's standard defaults hold into this store (and out of them).
//  - The folder is held open from its claim (its first reading, or the
//    first write where there was none) and every later read and write goes
//    through it. At the claim, what a killed write or removal of the
//    store's file left there is taken away, said in one line; anything else
//    bearing such a name is named in that line and left as it is.
//  - Every operation is thread-safe and waits for its work to finish.
//  - standardUserDefaults() is one store per process, placed under the
//    container root in force at its first use; tests make their own stores
//    with the constructor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

// The kit's own values in the store, the ones it never drops (below).
inline constexpr const char* kInstallationUUIDKey = "com.dozedudezar.install.uuid";
inline constexpr const char* kDataCollectionKey = "com.dozedudezar.data-collection-enabled";

class CLSUserDefaults {
 public:
  static std::shared_ptr<CLSUserDefaults> standardUserDefaults();
  // Tests: the next standardUserDefaults() makes a new store (under the
  // container root then in force).
  static void resetStandardUserDefaultsForTesting();
  // A store in `directory` (the standard one uses generateDirectoryURL()).
  explicit CLSUserDefaults(const std::string& directory);

  static std::string generateDirectoryURL();
  static std::string generateDirectoryURLForBaseURL(const std::string& base,
                                                    const std::string& hostAppBundleIdentifier);
  static std::string getEscapedAppBundleIdentifier();

  os::Value objectForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  // A null value removes the key.
  void setObject(const os::Value& value, const std::string& key);
  void setString(const std::string& value, const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInteger(int64_t value, const std::string& key);
  void removeObjectForKey(const std::string& key);
  void removeAllObjects();
  os::Dictionary dictionaryRepresentation() const;

  void synchronize();
  std::optional<os::Dictionary> loadDefaults();
  void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
  os::Value objectForKeyByMigratingFromNSUserDefaults(const std::string& key);

  bool synchronizeWroteToDisk() const;
  const std::string& directoryURL() const { return directory_; }
  const std::string& fileURL() const { return file_; }
  os::Dictionary persistedDataDictionary() const;

 private:
  // The store's folder held from its claim, made when `make` (on the file
  // queue). Null when it is not there or cannot be, with `error` (which
  // tells a claim that failed for now apart).
  const os::HeldFolder* claimFolder(bool make, os::ErrorPtr* error = nullptr);
  // The file's values (loadDefaults()), on the file queue; `unreadable`
  // tells a look, claim or read that failed for now (not absence, not
  // damage) apart.
  std::optional<os::Dictionary> readDefaults(bool* unreadable);
  // When the file could not be read at creation: reads it again, and the
  // store takes its values (see the header).
  void rereadUnreadFile();

  std::string directory_;
  std::string file_;
  // What the file holds (without the keys a trimmed write left out).
  os::Dictionary persisted_;
  // The values the last write was made of, whole: synchronize() writes
  // again only when they changed.
  os::Dictionary synchronized_;
  os::Dictionary data_;
  bool wroteToDisk_ = false;
  // Why the values could not be written, once said (on the file queue).
  std::string unwritableSaid_;
  // The keys a trimmed write left out, once said (on the file queue).
  std::string droppedSaid_;
  // The file could not be read yet (a failure other than absence):
  // nothing is written over it until it is (on the access queue).
  bool unread_ = false;
  // The line that said why (on the file queue), said once.
  std::string unreadSaid_;
  // The folder held from its claim (on the file queue).
  std::shared_ptr<os::HeldFolder> folder_;
  os::dispatch::QueuePtr dictionaryQueue_;
  os::dispatch::QueuePtr synchronizationQueue_;
};
