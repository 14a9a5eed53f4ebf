// os::runtime alert view: the platform's alert view class, "UIAlertView",
// reached through the class table so that a library can show an alert
// without linking the user-interface layer. The class answers the class
// operation "show" with a title, a message, the cancel button's title, the
// other buttons' titles, and a handler told the index of the tapped button
// (0 the cancel button, then the others in order) on the main queue.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "os/runtime/Runtime.h"

namespace os::runtime {

inline constexpr const char* kAlertViewClassName = "UIAlertView";
inline constexpr const char* kAlertViewShowSelector = "show";

using AlertViewClickHandler = std::function<void(int64_t buttonIndex)>;
using AlertViewShow = void(const std::string& title, const std::string& message,
                           const std::string& cancelButtonTitle,
                           const std::vector<std::string>& otherButtonTitles,
                           AlertViewClickHandler handler);

// The registered "show" operation, or an empty function when no alert view
// class is present.
inline std::function<AlertViewShow> alertViewShowOperation() {
  auto cls = lookUpClass(kAlertViewClassName);
  if (!cls) return {};
  return classMethod<AlertViewShow>(cls, kAlertViewShowSelector);
}

}  // namespace os::runtime
