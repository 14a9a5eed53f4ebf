// How the request classes build their JSON bodies: keys of unset fields are
// left out, booleans marked "true when set" appear only as true.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace fir_auth_detail {

class RequestBody {
 public:
  void whenSet(const char* key, const std::optional<std::string>& value) {
    if (value) body_[key] = *value;
  }
  void whenSet(const char* key, const std::optional<os::Array>& value) {
    if (value) body_[key] = *value;
  }
  void always(const char* key, os::Value value) { body_[key] = std::move(value); }
  void trueWhen(const char* key, bool flag) {
    if (flag) body_[key] = true;
  }
  os::Value value() const { return body_; }

 private:
  os::Dictionary body_;
};

}  // namespace fir_auth_detail
