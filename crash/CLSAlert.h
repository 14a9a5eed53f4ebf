// CLSAlert: an alert of the platform's alert view class ("UIAlertView",
// looked up by name at run time), so that the crash reporter can ask the
// user without linking the user-interface layer.
//
// What a caller may rely on:
//  - alertWithTitle() answers nullptr when the platform has no alert view
//    class; otherwise an alert not yet shown, with the cancel button at
//    index 0 and the other buttons after it in the order added.
//  - show() shows it on the main queue (once); a tap tells the delegate
//    (held weakly) the button's index, on the main queue, once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLSAlert;

class CLSAlertDelegate {
 public:
  virtual ~CLSAlertDelegate() = default;
  virtual void alertViewClickedButtonAtIndex(CLSAlert& alert, int64_t buttonIndex) = 0;
};

class CLSAlert : public std::enable_shared_from_this<CLSAlert> {
 public:
  static std::shared_ptr<CLSAlert> alertWithTitle(const std::string& title,
                                                  const std::string& message,
                                                  std::weak_ptr<CLSAlertDelegate> delegate,
                                                  const std::string& cancelButtonTitle,
                                                  std::optional<std::string> otherButtonTitle);
  int64_t addButtonWithTitle(const std::string& title);
  int64_t cancelButtonIndex() const { return 0; }
  void show();

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& otherButtonTitles() const { return others_; }

 private:
  std::string title_, message_, cancel_;
  std::vector<std::string> others_;
  std::weak_ptr<CLSAlertDelegate> delegate_;
  bool shown_ = false;
};
