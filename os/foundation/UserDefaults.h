// os::UserDefaults: key-value preferences, persisted per domain.
//
//  - standard() works on the app's domain, named by the main bundle's
//    identifier (the process name when there is none); UserDefaults(suite)
//    works on the named suite. Instances on the same domain share one store.
//  - Each domain is a property-list file "<domain>.plist" (binary) in the
//    container's Library/Preferences, the name escaped for the file system.
//    A domain's store claims that folder at its first use (and again when
//    the container's root changes) and holds it open from then on: the file
//    is read, written and removed through the folder held, so the folder
//    renamed, or its path swapped for a link, changes nothing about which
//    file is used. At the claim it takes away what a stopped write or
//    removal of the domain's file left there (".<file>.tmp.*",
//    ".<file>.removing.*", or of the file's name shortened where such a
//    name would be too long), in one line, and names in that line anything
//    else that bears such a name, left as it is.
//  - Every change is a batch (Batch, applied by apply(); the single-key
//    calls are batches of one): the domain's whole file is written once,
//    atomically and synced, so on disk it holds the domain as it was before
//    the batch or with all of the batch, whatever ends the process. A
//    write that fails is said in one line (once, when saving starts to
//    fail), answered false, and undone: the domain stays as its file holds
//    it. synchronize() re-reads the file (changes by another writer). Files
//    written by other plist writers read in.
//  - A file that is not there is an empty domain; a file that cannot be
//    read for now (an I/O error, no memory or descriptors, a look at it
//    that failed) is not. It is kept as it is, said in one line naming it
//    and the error, and read again at each change and synchronize() (and
//    at the next launch). Meanwhile the domain answers what was known of
//    it with the changes made since; those changes are kept in memory,
//    key by key, never written over the file, and are written onto what
//    it holds once it is read (lost if the process ends first: when it
//    ends through the way out, one line per domain names the file and the
//    keys whose changes were not written, and why).
//  - Only a file of the app's own is read, written or removed there (a
//    regular file with one link, opened without following a link or waiting
//    on a writer, read within a bound): anything else at a domain's name (a
//    link, a hard-linked file, a FIFO, a folder) is moved aside whole, named
//    in one line, and the domain starts empty; where it cannot be moved, it
//    is left as it is, the domain reads empty and its changes fail.
//  - Lookup order: the persistent domain, then the registration domain
//    (registerDefaults(), kept in memory per domain).
//  - Values must be property-list values (no Null inside arrays/dictionaries):
//    setting one throws os::Exception(NSInvalidArgumentException), before
//    anything of its batch is applied. Setting a Null value removes the key.
//  - Typed getters convert as the platform does: numbers and number-like
//    strings convert to bool/integer/double; boolForKey takes "YES"/"true"
//    strings; absent keys answer false/0/nullopt.
//  - Thread-safe. When the container root changes (Container::generation()),
//    stores claim their folder anew and re-read their files on next use;
//    resetAll() drops every cached store and registration for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/foundation/Value.h"

namespace os {

class UserDefaults {
 public:
  // The app's domain.
  static std::shared_ptr<UserDefaults> standard();
  // A named suite. An empty name or the app's own identifier gives the
  // app's domain.
  explicit UserDefaults(std::string suiteName);
  ~UserDefaults();

  const std::string& domainName() const { return domain_; }

  // Changes to one domain gathered for apply(), which writes them as one.
  // Changes apply in the order they were made (a key set, then removed, is
  // removed). Not tied to a domain: apply() names it.
  class Batch {
   public:
    // As UserDefaults::setObject(): a Null value removes the key; a value
    // that is not a property-list value throws here, so a batch only ever
    // holds what can be written.
    void setObject(const Value& value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    void setBool(bool value, const std::string& key) { setObject(Value(value), key); }
    void setInteger(int64_t value, const std::string& key) { setObject(Value(value), key); }
    bool empty() const { return changes_.empty(); }
    size_t size() const { return changes_.size(); }

   private:
    friend class UserDefaults;
    std::vector<std::pair<std::string, Value>> changes_;  // a Null value removes
  };

  // Applies every change of `batch` to this domain and writes its file
  // once. True when the domain's file holds them all (or they change
  // nothing). False when the file could not be written: none of them is
  // kept, and the domain reads as its file holds it. False too when the
  // file could not be read: then they are kept in memory and written once
  // it is (see above).
  bool apply(const Batch& batch);

  Value objectForKey(std::string_view key) const;
  void setObject(const Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  // A string, or a number's text; nullopt otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<Data> dataForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;

  void setBool(bool value, const std::string& key);
  void setInteger(int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);

  // Values used when the persistent domain has no such key (not persisted).
  void registerDefaults(const Dictionary& defaults);
  // Registration domain overlaid by the persistent domain.
  Dictionary dictionaryRepresentation() const;

  // Whole persistent domains by name (the app's identifier or a suite name).
  Dictionary persistentDomainForName(const std::string& domainName) const;
  void setPersistentDomain(const Dictionary& domain, const std::string& domainName);
  void removePersistentDomainForName(const std::string& domainName);

  // Re-reads the file, and writes the changes kept while it could not be
  // read. False when the domain's last change could not be written (and
  // was undone), the domain's folder cannot be held, or its file cannot be
  // read.
  bool synchronize();

  // nullopt when the domain's file was read at the last try (or is not
  // there); otherwise its path and why it could not be read. A caller that
  // makes a change from what it read (a list it replaces whole) asks this
  // first: what it read may lack what the file holds.
  std::optional<std::string> readFailure() const;

  // The file backing a domain.
  static std::string pathForDomain(const std::string& domainName);
  // Tests: forget every store, registration and the cached standard object.
  static void resetAll();

  struct Store;

 private:
  std::string domain_;
  std::shared_ptr<Store> store() const;
};

}  // namespace os
