// VARUvireroRodovezozo: the utility library's dictionary that any number of
// threads may read and write at once (string keys, os::Value values).
//
// What a caller may rely on: every operation is atomic on its own (a reader
// sees a value either before or after a concurrent write, never a torn one).
// One short lock guards the entries (a lookup holds it for a hash look-up and
// a copy), which costs less than a reader-writer lock at these sizes.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "os/foundation/Value.h"

class VARUvireroRodovezozo {
 public:
  VARUvireroRodovezozo() = default;

  // The value for `key`, or Null.
  os::Value objectForKey(std::string_view key) const;
  // Copies the value for `key` into *out when there is one (false: *out is
  // left as it was).
  bool objectForKey(std::string_view key, os::Value* out) const;
  // A Null value removes the key.
  void setObject(os::Value value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  void removeAllObjects();
  // Replaces every entry at once (Null values are left out).
  void setDictionary(const os::Dictionary& entries);
  size_t count() const;
  // A snapshot of every entry.
  os::Dictionary dictionary() const;

  // Keyed subscripts, as the callers write them.
  os::Value operator[](std::string_view key) const { return objectForKey(key); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, os::Value, Hash, std::equal_to<>> map_;
};
