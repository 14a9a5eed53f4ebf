/*
 * Turns the names of called interface operations into one-character codes and gathers them in a
 * single sequence until a hit takes them. All trackers share that sequence, so codes travel with
 * whichever hit takes it next, even if another tracker recorded them.
 */
#include "Analytics/Library/ZORUsageTracker.h"

#include <map>
#include <mutex>

namespace {

struct Usage {
  std::mutex mu;
  std::string sequence;
  // Constant after construction, so lookups need no lock; the mutex guards only the sequence. The
  // transparent comparison lets find() take a string_view without building a string.
  const std::map<std::string, char, std::less<>> table{
      {"set:forKey:", 'A'},
      {"setAll:", 'B'},
      {"dictionaryGet:", 'C'},
      {"setCampaignParametersFromUrl:", 'D'},
      {"get:", 'J'},
      {"set:value:", 'K'},
      {"send:", 'L'},
      {"setTrackUncaughtExceptions:", 'e'},
      {"trackUncaughtExceptions", 'f'},
      {"createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:", 'g'},
      {"createExceptionWithDescription:withFatal:", 'h'},
      {"createTimingWithCategory:interval:name:label:", 'j'},
      {"createSocialWithNetwork:action:target:", 'k'},
      {"trackerWithName:trackingId:", 'n'},
      {"defaultTracker", 'o'},
      {"setDefaultTracker:", 'p'},
      {"setOptOut:", 'q'},
      {"optOut", 'r'},
      {"dispatch", 's'},
      {"setDispatchInterval:", 't'},
      {"createEventWithCategory:action:label:value:", 'y'},
      {"createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:", 'z'},
      {"setDryRun:", '2'},
      {"dryRun", '3'},
      {"setLogger:", '4'},
      {"removeTrackerByName:", '7'},
      {"createScreenView", '9'},
      {"createAppView", '-'},
  };
};

Usage& usage() {
  static Usage* u = new Usage();  // lives for the process
  return *u;
}

}  // namespace

std::optional<char> ZORUsageTracker::codeForSelector(std::string_view selector) {
  auto& u = usage();
  auto it = u.table.find(selector);
  if (it == u.table.end()) return std::nullopt;
  return it->second;
}

void ZORUsageTracker::trackAction(std::string_view selector) {
  auto code = codeForSelector(selector);
  if (!code) return;
  auto& u = usage();
  std::lock_guard<std::mutex> lock(u.mu);
  u.sequence += *code;
}

std::string ZORUsageTracker::getUsageSequence() {
  auto& u = usage();
  std::string taken;
  {
    std::lock_guard<std::mutex> lock(u.mu);
    // Reads and empties in one locked step, so a code recorded meanwhile is neither lost nor taken
    // twice. Two set:value: calls and a send: give ".KKL"; a call straight after gives "".
    taken.swap(u.sequence);
  }
  return taken.empty() ? std::string() : "." + taken;
}
