// os::outside::MFMailComposeViewController: stand-in of the system's mail
// composer. Nothing is ever sent: a composer shows the recipients and the
// body, and "Send" records the message (in memory and as a "mail" line in
// the JSON-lines file logPath()) before telling the delegate; "Cancel" tells
// the delegate without recording.
//
// canSendMail() answers the setting made with setCanSendMail() (false until
// set: a phone without a mail account). The delegate is held weakly and is
// told once per composer. Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIViewController.h"

namespace os::outside {

enum class MFMailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

class MFMailComposeViewController;

class MFMailComposeViewControllerDelegate {
 public:
  virtual ~MFMailComposeViewControllerDelegate() = default;
  virtual void mailComposeControllerDidFinish(
      const std::shared_ptr<MFMailComposeViewController>& controller,
      MFMailComposeResult result) = 0;
};

struct MailRecord {
  std::vector<std::string> recipients;
  std::string subject;
  std::string body;
  bool isHTML = false;
};

class MFMailComposeViewController : public os::ui::UIViewController {
 public:
  static bool canSendMail();
  static void setCanSendMail(bool can);
  // Messages "sent" since the start (or the last reset).
  static std::vector<MailRecord> sentMail();
  static void resetSentMail();
  // <container>/Library/Caches/outside/mail.jsonl
  static std::string logPath();

  MFMailComposeViewController();

  void setMailComposeDelegate(std::weak_ptr<MFMailComposeViewControllerDelegate> d) {
    delegate_ = std::move(d);
  }
  void setToRecipients(std::vector<std::string> recipients) {
    mail_.recipients = std::move(recipients);
  }
  void setSubject(std::string subject) { mail_.subject = std::move(subject); }
  void setMessageBody(std::string body, bool isHTML) {
    mail_.body = std::move(body);
    mail_.isHTML = isHTML;
  }
  const MailRecord& message() const { return mail_; }

  void loadView() override;
  // What the two buttons do.
  void send();
  void cancel();

 private:
  void finish(MFMailComposeResult result);
  MailRecord mail_;
  std::weak_ptr<MFMailComposeViewControllerDelegate> delegate_;
  bool finished_ = false;
};

}  // namespace os::outside
