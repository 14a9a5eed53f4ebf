// CustomAlertFactory: builds the two feedback alerts of the settings screen
// and returns them unpresented; the caller presents them and decides what a
// rating leads to.
//
// - makeRatingAlert: title `ratingAlertTitle`, message "" (empty, not
//   absent), a row of five star images ("rateFull"/"rateEmpty", 30 points,
//   20 apart, starting at 0), and the actions "Ok" (default; hands the rating
//   shown at the moment of the tap to the callback) then "Cancel" (cancel; no
//   callback).
// - makeMessageAlert: title `messageAlertTitle`, message
//   `messageAlertMessage`, actions "Cancel" then "Message" (calls the
//   callback).
// The three texts are class-level and may be reassigned before an alert is
// made. Main thread only.
#pragma once

#include <functional>
#include <string>

#include "os/ui/UIAlertController.h"

namespace app {

class CustomAlertFactory {
 public:
  static std::string& ratingAlertTitle;     // never destroyed
  static std::string& messageAlertTitle;    // never destroyed
  static std::string& messageAlertMessage;  // never destroyed

  static os::ui::UIAlertControllerPtr makeRatingAlert(std::function<void(double rating)> callback);
  static os::ui::UIAlertControllerPtr makeMessageAlert(std::function<void()> callback);
};

}  // namespace app
