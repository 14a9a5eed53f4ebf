// os::UserDefaults: key-value preferences, persisted per domain.
//
//  - standard() works on the app's domain, named by the main bundle's
//    identifier (the process name when there is none); UserDefaults(suite)
//    works on the named suite. Instances on the same domain share one store.
//  - Each domain is a property-list file "<domain>.plist" (binary) in the
//    container's Library/Preferences, the name escaped for the file system.
//    Every change is written through atomically, so nothing is lost when the
//    process ends; synchronize() re-reads the file (changes by another writer)
//    and writes any unsaved state. Files written by other plist writers read in.
//  - Only a file of the app's own is read, written or removed there (a
//    regular file with one link, opened without following a link or waiting
//    on a writer, read within a bound): anything else at a domain's path (a
//    link, a hard-linked file, a FIFO, a folder) is moved aside whole, named
//    in one line, and the domain starts empty; where it cannot be moved, it
//    is left and the domain is kept in memory only.
//  - Lookup order: the persistent domain, then the registration domain
//    (registerDefaults(), kept in memory per domain).
//  - Values must be property-list values (no Null inside arrays/dictionaries):
//    setting one throws os::Exception(NSInvalidArgumentException). Setting a
//    Null value removes the key.
//  - Typed getters convert as the platform does: numbers and number-like
//    strings convert to bool/integer/double; boolForKey takes "YES"/"true"
//    strings; absent keys answer false/0/nullopt.
//  - Thread-safe. When the container root changes (Container::generation()),
//    stores re-read their files from the new root on next use; resetAll()
//    drops every cached store and registration for tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // Re-reads the file and makes sure the state is on disk. False when the
  // file could not be written.
  bool synchronize();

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
