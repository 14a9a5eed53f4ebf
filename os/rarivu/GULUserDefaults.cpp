/*
 * Forwards user-defaults calls to an os::UserDefaults store, keeping only a suite name and a
 * pointer of its own. The constructor settles which store is used: a named suite gets its own
 * object, held for the wrapper's lifetime, while an empty name leaves the pointer null. store()
 * turns that null into the current standard store, and the reads and writes pass through it.
 */
#include "os/rarivu/GULUserDefaults.h"

std::shared_ptr<GULUserDefaults> GULUserDefaults::standardUserDefaults() {
  // The shared_ptr is allocated and never freed, so it stays usable during static destruction at
  // exit.
  static const std::shared_ptr<GULUserDefaults>& standard =
      *new std::shared_ptr<GULUserDefaults>(std::make_shared<GULUserDefaults>(""));
  return standard;
}

GULUserDefaults::GULUserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {
  if (!suiteName_.empty()) suite_ = std::make_shared<os::UserDefaults>(suiteName_);
}

std::shared_ptr<os::UserDefaults> GULUserDefaults::store() const {
  // Resolved anew on every call, since a standard pointer kept in suite_ would pin a store that
  // may since have been replaced.
  return suite_ ? suite_ : os::UserDefaults::standard();
}

os::Value GULUserDefaults::objectForKey(std::string_view key) const {
  return store()->objectForKey(key);
}
void GULUserDefaults::setObject(const os::Value& value, const std::string& key) {
  store()->setObject(value, key);
}
void GULUserDefaults::removeObjectForKey(const std::string& key) {
  store()->removeObjectForKey(key);
}
std::optional<std::string> GULUserDefaults::stringForKey(std::string_view key) const {
  return store()->stringForKey(key);
}
std::optional<os::Array> GULUserDefaults::arrayForKey(std::string_view key) const {
  return store()->arrayForKey(key);
}
std::optional<os::Dictionary> GULUserDefaults::dictionaryForKey(std::string_view key) const {
  return store()->dictionaryForKey(key);
}
int64_t GULUserDefaults::integerForKey(std::string_view key) const {
  return store()->integerForKey(key);
}
double GULUserDefaults::doubleForKey(std::string_view key) const {
  return store()->doubleForKey(key);
}
bool GULUserDefaults::boolForKey(std::string_view key) const {
  return store()->boolForKey(key);
}
void GULUserDefaults::setInteger(int64_t value, const std::string& key) {
  store()->setInteger(value, key);
}
void GULUserDefaults::setDouble(double value, const std::string& key) {
  store()->setDouble(value, key);
}
void GULUserDefaults::setBool(bool value, const std::string& key) {
  store()->setBool(value, key);
}
bool GULUserDefaults::synchronize() {
  return store()->synchronize();
}
