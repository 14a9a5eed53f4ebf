// os::outside::SocialEventLogger and SocialApplicationDelegate: stand-ins of
// the outside social SDK's event logger and of its application delegate that
// the app forwards its launch and opened URLs to.
//
// What a caller may rely on:
//  - logEvent() records the event (name and parameters, in call order; the
//    newest kKeptRecords are kept in memory) and appends it to the JSON-lines
//    file logPath(); the launch and opened URLs
//    are recorded and logged the same way ("launch", "openURL" lines).
//  - The delegate answers true for a launch and false for every URL (the SDK
//    handles no URL of this app).
//  - Thread-safe; calls never fail towards the caller.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "os/outside/EventRecord.h"

namespace os::ui {
class UIApplication;
}

namespace os::outside {

class SocialEventLogger {
 public:
  static void logEvent(const std::string& name, const Dictionary& parameters = {});
  // What was recorded since the start (or the last reset): events, launches
  // and URLs, in order; the newest kKeptRecords.
  static std::vector<EventRecord> records();
  static void resetRecords();
  // <container>/Library/Caches/outside/social-events.jsonl
  static std::string logPath();
};

class SocialApplicationDelegate {
 public:
  static std::shared_ptr<SocialApplicationDelegate> sharedInstance();

  // The launch (didFinishLaunchingWithOptions), options absent when the
  // system gave none.
  bool application(const std::shared_ptr<os::ui::UIApplication>& application,
                   const std::optional<Dictionary>& launchOptions);
  bool openURL(const std::shared_ptr<os::ui::UIApplication>& application, const std::string& url,
               const Dictionary& options);
};

}  // namespace os::outside
