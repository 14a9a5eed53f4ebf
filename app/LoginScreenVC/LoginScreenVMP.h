// LoginScreenVMP: what the login screen needs of its view model: one binding
// of the button's taps and the two fields' texts.
#pragma once

#include <optional>
#include <string>

#include "os/rx/Rx.h"

namespace app {

class LoginScreenVMP {
 public:
  virtual ~LoginScreenVMP() = default;
  virtual void bind(const os::rx::Observable<os::rx::Unit>& loginTap,
                    const os::rx::Observable<std::optional<std::string>>& password,
                    const os::rx::Observable<std::optional<std::string>>& user) = 0;
};

}  // namespace app
