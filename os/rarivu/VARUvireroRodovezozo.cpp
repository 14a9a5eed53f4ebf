/*
 * Guards one hash map with one mutex. Lookups copy the value out under the lock, so callers hold
 * no reference into the map. Atomicity covers single calls, so another thread may write between a
 * count() and the read that follows it.
 */
#include "os/rarivu/VARUvireroRodovezozo.h"

os::Value VARUvireroRodovezozo::objectForKey(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? os::Value() : it->second;
}

bool VARUvireroRodovezozo::objectForKey(std::string_view key, os::Value* out) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return false;
  *out = it->second;
  return true;
}

void VARUvireroRodovezozo::setObject(os::Value value, std::string_view key) {
  if (value.isNull()) {
    // Called before the lock is taken, because removeObjectForKey() locks mu_ itself and the mutex
    // is not recursive.
    removeObjectForKey(key);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = std::move(value);
  } else {
    map_.emplace(std::string(key), std::move(value));
  }
}

void VARUvireroRodovezozo::removeObjectForKey(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

void VARUvireroRodovezozo::removeAllObjects() {
  std::lock_guard lock(mu_);
  map_.clear();
}

void VARUvireroRodovezozo::setDictionary(const os::Dictionary& entries) {
  // Filled before locking and declared ahead of the lock, so the old entries swapped into it are
  // destroyed after mu_ is released.
  std::unordered_map<std::string, os::Value, Hash, std::equal_to<>> map;
  for (const auto& [key, value] : entries) {
    if (!value.isNull()) map.emplace(key, value);
  }
  std::lock_guard lock(mu_);
  map_.swap(map);
}

size_t VARUvireroRodovezozo::count() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

os::Dictionary VARUvireroRodovezozo::dictionary() const {
  std::lock_guard lock(mu_);
  return os::Dictionary(map_.begin(), map_.end());
}
