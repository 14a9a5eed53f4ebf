/*
 * Keeps a bounded history of events, launches and opened URLs in memory and appends each to one
 * JSON-lines file. The logger and the application delegate both go through record(), so they share
 * the history, its limit and the file.
 */
#include "os/outside/SocialEventLogger.h"

#include <deque>
#include <mutex>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"

namespace os::outside {
namespace {

constexpr const char* kSocialEventsFile = "social-events.jsonl";

struct Log {
  std::mutex mu;
  std::deque<EventRecord> records;
};
Log& log() {
  // Allocated once and never deleted, so code that logs while the process exits still finds a live
  // mutex and deque.
  static Log* l = new Log;
  return *l;
}
void record(EventRecord r) {
  {
    std::lock_guard lock(log().mu);
    log().records.push_back(r);
    if (log().records.size() > kKeptRecords) log().records.pop_front();
  }
  // Appended after the lock is released, so file work does not hold up readers of the history.
  // Records of racing threads can therefore stand in the file in another order than in memory.
  appendRecord(kSocialEventsFile, r);
}
}  // namespace

void SocialEventLogger::logEvent(const std::string& name, const Dictionary& parameters) {
  record(EventRecord{"event", name, Value(parameters), os::dispatch::now()});
}

std::vector<EventRecord> SocialEventLogger::records() {
  std::lock_guard lock(log().mu);
  return std::vector<EventRecord>(log().records.begin(), log().records.end());
}

void SocialEventLogger::resetRecords() {
  std::lock_guard lock(log().mu);
  // Clears the memory only; the file keeps its lines.
  log().records.clear();
}

std::string SocialEventLogger::logPath() {
  return FileManager::join(outsideLogDirectory(), kSocialEventsFile);
}

std::shared_ptr<SocialApplicationDelegate> SocialApplicationDelegate::sharedInstance() {
  static auto* instance =
      new std::shared_ptr<SocialApplicationDelegate>(std::make_shared<SocialApplicationDelegate>());
  return *instance;
}

bool SocialApplicationDelegate::application(const std::shared_ptr<os::ui::UIApplication>&,
                                            const std::optional<Dictionary>& launchOptions) {
  record(EventRecord{"launch", "", launchOptions ? Value(*launchOptions) : Value(),
                     os::dispatch::now()});
  return true;
}

bool SocialApplicationDelegate::openURL(const std::shared_ptr<os::ui::UIApplication>&,
                                        const std::string& url, const Dictionary& options) {
  record(EventRecord{"openURL", url, Value(options), os::dispatch::now()});
  return false;
}

}  // namespace os::outside
