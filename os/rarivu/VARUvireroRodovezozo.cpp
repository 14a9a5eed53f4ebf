#include "os/rarivu/VARUvireroRodovezozo.h"

os::Value VARUvireroRodovezozo::objectForKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? os::Value() : it->second;
}

void VARUvireroRodovezozo::setObject(os::Value value, std::string_view key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second = std::move(value);
  } else {
    map_.emplace(std::string(key), std::move(value));
  }
}

void VARUvireroRodovezozo::removeObjectForKey(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

void VARUvireroRodovezozo::removeAllObjects() {
  std::unique_lock lock(mu_);
  map_.clear();
}

size_t VARUvireroRodovezozo::count() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

os::Dictionary VARUvireroRodovezozo::dictionary() const {
  std::shared_lock lock(mu_);
  return os::Dictionary(map_.begin(), map_.end());
}
