// GULUserDefaults: the utility library's user-defaults store on one suite, as
// the platform core and its diagnostics reporter use it.
//
// A thin wrapper over os::UserDefaults: values, conversions, persistence and
// thread-safety are those of os::UserDefaults (see its header). The standard
// instance follows os::UserDefaults::standard() on every call, so it stays
// right after a test swaps the container or resets the stores; a suite
// instance works on the named suite's domain.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/UserDefaults.h"
#include "os/foundation/Value.h"

class GULUserDefaults {
 public:
  // The app's own domain.
  static std::shared_ptr<GULUserDefaults> standardUserDefaults();
  // A named suite; an empty name is the app's own domain.
  explicit GULUserDefaults(std::string suiteName);

  // The suite name given at creation ("" for the standard instance).
  const std::string& suiteName() const { return suiteName_; }

  os::Value objectForKey(std::string_view key) const;
  // A Null value removes the key.
  void setObject(const os::Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  std::optional<std::string> stringForKey(std::string_view key) const;
  std::optional<os::Array> arrayForKey(std::string_view key) const;
  std::optional<os::Dictionary> dictionaryForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;

  void setInteger(int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setBool(bool value, const std::string& key);

  // Makes sure every change is on disk; false when it could not be written.
  bool synchronize();

 private:
  std::shared_ptr<os::UserDefaults> store() const;

  std::string suiteName_;
  std::shared_ptr<os::UserDefaults> suite_;  // null for the standard instance
};
