/*
 * Shows a mail draft with Cancel and Send buttons and, instead of sending anything, records the
 * mail. Send copies the draft into a process-wide list, appends a JSON line to the log and then
 * ends the screen; Cancel only ends it. Both go through finish(), which tells the delegate the
 * result at most once. The list is shared by all controllers and guarded by one mutex.
 */
#include "os/outside/MFMailComposeViewController.h"

#include <atomic>
#include <mutex>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"
#include "os/outside/EventRecord.h"
#include "os/ui/UIScreen.h"

namespace os::outside {

namespace {
// Atomic because it is read and set without mailMutex(); false until setCanSendMail(true).
std::atomic<bool> gCanSend{false};
std::mutex& mailMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<MailRecord>& sent() {
  static auto* s = new std::vector<MailRecord>;
  return *s;
}

// The body as a person reads it: tags dropped, paragraph ends as new lines.
std::string plainText(const std::string& html) {
  std::string out;
  bool inTag = false;
  std::string tag;
  // Text between angle brackets is collected in tag, not copied. Two paragraphs "Hi" and "Yo" give
  // "Hi", newline, "Yo", newline; an empty first paragraph adds no newline, as out is still empty.
  // Entities are copied undecoded.
  for (char c : html) {
    if (c == '<') {
      inTag = true;
      tag.clear();
    } else if (c == '>') {
      inTag = false;
      if (tag == "/p" && !out.empty() && out.back() != '\n') out += '\n';
    } else if (inTag) {
      tag += c;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

bool MFMailComposeViewController::canSendMail() {
  return gCanSend;
}

void MFMailComposeViewController::setCanSendMail(bool can) {
  gCanSend = can;
}

std::vector<MailRecord> MFMailComposeViewController::sentMail() {
  std::lock_guard<std::mutex> lock(mailMutex());
  // The copy is made under the lock, so the caller can walk it while other mail is recorded.
  return sent();
}

void MFMailComposeViewController::resetSentMail() {
  std::lock_guard<std::mutex> lock(mailMutex());
  sent().clear();
}

std::string MFMailComposeViewController::logPath() {
  return FileManager::join(outsideLogDirectory(), "mail.jsonl");
}

MFMailComposeViewController::MFMailComposeViewController() {
  setTitle(std::string("New Message"));
}

void MFMailComposeViewController::loadView() {
  using namespace os::ui;
  const CGRect screen = UIScreen::mainScreen()->bounds();
  auto root = std::make_shared<UIView>(screen);
  root->setBackgroundColor(UIColor::whiteColor());

  auto to = std::make_shared<UILabel>(CGRect{16, 70, screen.width() - 32, 24});
  std::string recipients;
  // The separator goes before every address but the first: a and b give "a, b".
  for (const auto& r : mail_.recipients) recipients += (recipients.empty() ? "" : ", ") + r;
  to->setText("To: " + recipients);
  root->addSubview(to);

  auto body = std::make_shared<UILabel>(CGRect{16, 110, screen.width() - 32, 200});
  body->setNumberOfLines(0);
  body->setText(mail_.isHTML ? plainText(mail_.body) : mail_.body);
  root->addSubview(body);

  // The view holds the buttons and the controller holds the view, so a strong capture in the
  // actions would form a cycle and keep the controller alive.
  std::weak_ptr<MFMailComposeViewController> weak = sharedAs<MFMailComposeViewController>();
  auto button = [&](const std::string& title, CGFloat x, std::function<void()> action) {
    auto b = UIButton::buttonWithType(UIButtonType::System);
    b->setFrame({x, 28, 80, 32});
    b->setTitle(title, UIControlStateNormal);
    b->addAction([action](const std::shared_ptr<UIControl>&) { action(); },
                 UIControlEventTouchUpInside);
    root->addSubview(b);
  };
  button("Cancel", 8, [weak] {
    if (auto self = weak.lock()) self->cancel();
  });
  // The button is 80 wide, so 88 leaves a margin of 8: on a screen 320 wide it spans 232 to 312.
  button("Send", screen.width() - 88, [weak] {
    if (auto self = weak.lock()) self->send();
  });
  setView(root);
}

void MFMailComposeViewController::send() {
  {
    std::lock_guard<std::mutex> lock(mailMutex());
    sent().push_back(mail_);
  }
  EventRecord r;
  r.kind = "mail";
  // appendRecord() writes the name of a "mail" record under the "event" key, and leaves that key
  // out when the subject is empty.
  r.name = mail_.subject;
  os::Array to;
  for (const auto& addr : mail_.recipients) to.push_back(os::Value(addr));
  os::Dictionary payload;
  payload["to"] = os::Value(to);
  payload["body"] = os::Value(mail_.body);
  payload["html"] = os::Value(mail_.isHTML);
  r.payload = os::Value(payload);
  r.time = os::dispatch::now();
  // The answer is ignored: if the line cannot be written, the mail stays in the list and the
  // result is still Sent.
  appendRecord("mail.jsonl", r);
  finish(MFMailComposeResult::Sent);
}

void MFMailComposeViewController::cancel() {
  finish(MFMailComposeResult::Cancelled);
}

void MFMailComposeViewController::finish(MFMailComposeResult result) {
  if (finished_) return;
  // Set before the delegate is called, so a delegate that calls cancel() from its callback is not
  // told again.
  finished_ = true;
  if (auto d = delegate_.lock())
    d->mailComposeControllerDidFinish(sharedAs<MFMailComposeViewController>(), result);
}

}  // namespace os::outside
