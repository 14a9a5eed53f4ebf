// APMUserDefaults: the measurement engine's key-value preferences store on one
// domain: a named suite, or (without a name) the application's own domain.
//
// What a caller may rely on:
//  - Keys are non-empty strings; values are property-list values (string,
//    number, boolean, array, dictionary, date, data; no null inside arrays or
//    dictionaries). A bad key or value is logged ("I-ACS041001" to
//    "I-ACS041003" under "<RerOzeridazadu>") and ignored. A Null value removes.
//  - Values keep their kind; reads see every write at once, from any thread.
//  - Back ends: with the preferences library (the default: the app's Info.plist
//    key "UseCFPreferencesLibrary" absent or not a number) a suite's writes are
//    kept in a process-wide cache per domain (shared by every store on that
//    domain) and reach the disk at synchronize(); a write schedules that one
//    second later on the dispatch clock (scheduleSynchronize), so a burst of
//    writes from any thread costs one disk write one second after the last.
//    With the defaults object, and always for the application's own domain,
//    every write goes to disk at once (os::UserDefaults).
//  - synchronize() writes pending changes in one atomic file write (nothing
//    when nothing changed) and, for a suite, flags the preferences file as
//    excluded from backup after the first flush that finds it (again after any
//    later rewrite of the file). A failed write is logged ("I-ACS041004") and
//    the changes stay pending for the next flush.
//  - Destroying a store cancels its pending delayed flush and writes its
//    unflushed changes at once, so nothing written is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

inline constexpr const char* kAPMUserDefaultsLogTag = "<RerOzeridazadu>";

class APMUserDefaults : public std::enable_shared_from_this<APMUserDefaults> {
 public:
  // The shared store on the application's own domain (never touches any
  // backup flag).
  static std::shared_ptr<APMUserDefaults> standardUserDefaults();
  // Stores must be held by std::shared_ptr (the delayed flush holds them
  // weakly).
  static std::shared_ptr<APMUserDefaults> make(std::optional<std::string> suiteName = {});

  explicit APMUserDefaults(std::optional<std::string> suiteName = {});
  ~APMUserDefaults();
  APMUserDefaults(const APMUserDefaults&) = delete;
  APMUserDefaults& operator=(const APMUserDefaults&) = delete;

  const std::optional<std::string>& suiteName() const { return suiteName_; }

  os::Value objectForKey(std::string_view key) const;
  // The stored object as it is (no check of its kind), as the platform does.
  os::Value stringForKey(std::string_view key) const { return objectForKey(key); }
  os::Value arrayForKey(std::string_view key) const { return objectForKey(key); }
  os::Value dictionaryForKey(std::string_view key) const { return objectForKey(key); }
  // Numeric value of the object; 0 / false for nothing or a non-number.
  int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;

  void setObject(const os::Value& value, std::string_view key);
  void setInteger(int64_t value, std::string_view key) { setObject(os::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(os::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(os::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(os::Value(value), key); }
  void removeObjectForKey(std::string_view key);
  // Removes every value of the domain.
  void clearAllData();

  // Writes to disk now; false when the write failed.
  bool synchronize();
  // Nothing when the domain's file was read (or is not there); otherwise its
  // path and why it could not be read, after one more try. What was read
  // meanwhile may lack what the file holds: a caller that would make a
  // value anew for a key it found missing asks this first.
  std::optional<std::string> readFailure() const;
  // Replaces any pending request by a synchronize() one second from now.
  void scheduleSynchronize();

  bool useCFPreferencesLibrary() const;
  void setUseCFPreferencesLibrary(bool use);
  bool isPreferenceFileExcluded() const;
  void setIsPreferenceFileExcluded(bool excluded);

  // Whether the preferences library is the back end (read once per process).
  static bool userPreferenceEnabled();

  // Delay of scheduleSynchronize(), in seconds.
  static constexpr double kSynchronizeDelay = 1.0;

 private:
  bool deferred() const;
  std::string domain() const;

  std::optional<std::string> suiteName_;
  mutable std::mutex mu_;
  bool useCFPreferencesLibrary_ = true;
  bool isPreferenceFileExcluded_ = false;
  bool standard_ = false;
  os::dispatch::QueuePtr flushQueue_;
  std::shared_ptr<os::dispatch::TimerSource> pendingFlush_;
};
