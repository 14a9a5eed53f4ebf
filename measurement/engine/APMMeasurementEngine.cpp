// What every part of the engine stands on: the shared engine, the upload
// endpoint, the session reporter, and the work held while the database is
// awaited. The engine's creation and start (APMMeasurementEngineStart.cpp)
// and its parts build on these.
#include "measurement/engine/APMMeasurementEngine.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/store/APMMeasurementRemoteConfig.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/ProcessActivities.h"
#include "os/foundation/Strings.h"

namespace {

APMMonitor& engineMonitor() {
  return *APMMonitor::shared();
}

std::mutex& uploadURLMutex() {
  static std::mutex mutex;
  return mutex;
}

// The string is allocated once and never destroyed, so threads still running while the process
// tears down its statics can read it. The reference is only valid to use while uploadURLMutex() is
// held.
std::string& uploadURLValue() {
  static std::string& url = *new std::string(kAPMDefaultUploadURL);
  return url;
}

}  // namespace

// The return value is copied before the lock is released, so a caller's string is unaffected by a
// later setUploadURL().
std::string APMMeasurementEngine::uploadURL() {
  std::lock_guard lock(uploadURLMutex());
  return uploadURLValue();
}

void APMMeasurementEngine::setUploadURL(std::string url) {
  std::lock_guard lock(uploadURLMutex());
  uploadURLValue() = std::move(url);
}

// Null both when there is no shared instance and when the shared instance is not of this class, so
// callers must check the result.
std::shared_ptr<APMMeasurementEngine> APMMeasurementEngine::engine() {
  return std::dynamic_pointer_cast<APMMeasurementEngine>(sharedInstance());
}

// The notification centre knows this object by its raw address, so the registration has to go
// before the memory does. An activity ID of 0 means none was begun; any other is ended here, since
// nothing else would remember it.
APMMeasurementEngine::~APMMeasurementEngine() {
  os::NotificationCenter::defaultCenter().removeObserver(static_cast<const void*>(this));
  if (heldDeletionActivity_ != 0) os::ProcessActivities::endActivity(heldDeletionActivity_);
  if (heldEventsActivity_ != 0) os::ProcessActivities::endActivity(heldEventsActivity_);
}

std::string APMMeasurementEngine::shownStorePath() const {
  return os::Strings::escapingStrayBytes(APMApplicationSupportPath(databaseName_));
}

std::shared_ptr<APMRemoteConfig> APMMeasurementEngine::currentRemoteConfig() const {
  return remoteConfig_;
}

// Deactivation outranks everything. Next comes the persisted choice, 1 for on and 2 for off, and
// any other state falls back to the app's own setting. With state 2 and
// isAnalyticsCollectionEnabled_ true, the answer is false.
bool APMMeasurementEngine::shouldEnableMeasurement() const {
  if (isAnalyticsCollectionDeactivated_) return false;
  const int64_t state = persistedConfig_->measurementEnabledState();
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

// True means the caller is finished with the work, whether it was held or dropped; false means
// nothing was taken and the caller must do it itself.
bool APMMeasurementEngine::holdUntilStoreOpens(bool isEvent, std::function<void()> work,
                                               size_t sentBundles) {
  if (!awaitingStore_) return false;
  // The limit compares the number of held items, deletions among them, but only turns away work
  // without sent bundles. With 5000 items held, a new event is dropped, while a deletion covering
  // 3 bundles still becomes item 5001.
  if (heldWork_.size() >= kMaxHeldWhileAwaitingStore && sentBundles == 0) {
    // The old value is tested, so only the first drop is logged; later ones just raise the count
    // until the wait ends and it returns to 0.
    if (droppedWhileAwaitingStore_++ == 0) {
      engineMonitor().logWithLevel(1, 23192,
                                   "Too much is waiting for the database. Dropping until it opens. "
                                   "Limit",
                                   static_cast<int64_t>(kMaxHeldWhileAwaitingStore));
      std::fprintf(stderr,
                   "measurement: %zu events and user property changes wait for the event store; "
                   "what comes beyond them is dropped until it opens\n",
                   kMaxHeldWhileAwaitingStore);
    }
    // The plain counter belongs to the worker queue; this atomic copy is what sayWhatTheEndLoses()
    // reads from the exiting thread.
    heldDropped_ = droppedWhileAwaitingStore_;
    return true;
  }
  heldWork_.push_back({isEvent, std::move(work), sentBundles});
  // Counted as it comes (a recount of thousands of held items per item
  // would cost their square).
  if (sentBundles > 0) {
    // A deletion adds its number of bundles, not 1. Sent bundles are tested before isEvent, in the
    // same order as in noteHeldWork(), so that both ways of counting agree.
    heldSentBundles_ += sentBundles;
  } else if (isEvent) {
    ++heldEvents_;
  } else {
    ++heldChanges_;
  }
  followHeldDeletion();
  return true;
}

// Recounts from scratch, for use after heldWork_ has been emptied or refilled in bulk, where the
// running counts of holdUntilStoreOpens() no longer match.
void APMMeasurementEngine::noteHeldWork() {
  size_t events = 0, changes = 0, bundles = 0;
  for (const auto& work : heldWork_) {
    if (work.sentBundles > 0) {
      bundles += work.sentBundles;
    } else if (work.isEvent) {
      ++events;
    } else {
      ++changes;
    }
  }
  heldEvents_ = events;
  heldChanges_ = changes;
  heldDropped_ = droppedWhileAwaitingStore_;
  heldSentBundles_ = bundles;
  followHeldDeletion();
}

void APMMeasurementEngine::followHeldDeletion() {
  // Begun before the one it follows (an upload's) ends, so an orderly end
  // that waits for no activity to be left sees no gap between the two.
  const size_t bundles = heldSentBundles_.load();
  // The stored ID doubles as the "already begun" flag, so repeated calls with unchanged counts
  // neither begin a second activity nor end one twice.
  if (bundles > 0 && heldDeletionActivity_ == 0) {
    heldDeletionActivity_ = os::ProcessActivities::beginActivity(0, kHeldDeletionActivityReason);
  } else if (bundles == 0 && heldDeletionActivity_ != 0) {
    os::ProcessActivities::endActivity(heldDeletionActivity_);
    heldDeletionActivity_ = 0;
  }
  // Events and changes kept for the store count as work not to be cut
  // short in the same way.
  const bool kept = awaitingStore_.load() && heldEvents_.load() + heldChanges_.load() > 0;
  // Unlike the deletion's activity, this one also depends on awaitingStore_, so that flag must be
  // up to date before this method is called.
  if (kept && heldEventsActivity_ == 0) {
    heldEventsActivity_ = os::ProcessActivities::beginActivity(0, kHeldEventsActivityReason);
  } else if (!kept && heldEventsActivity_ != 0) {
    os::ProcessActivities::endActivity(heldEventsActivity_);
    heldEventsActivity_ = 0;
  }
}

void APMMeasurementEngine::endHeldWorkActivities() {
  for (uint64_t* activity : {&heldDeletionActivity_, &heldEventsActivity_}) {
    if (*activity == 0) continue;
    os::ProcessActivities::endActivity(*activity);
    *activity = 0;
  }
}

// Works from the atomic counts, each loaded once so that a message agrees with itself, and never
// touches heldWork_, which the worker queue may be changing.
void APMMeasurementEngine::sayWhatTheEndLoses() const {
  const size_t events = heldEvents_.load();
  const size_t changes = heldChanges_.load();
  const size_t dropped = heldDropped_.load();
  const size_t bundles = heldSentBundles_.load();
  const size_t unanswered = bundlesInFlight_.load();
  const size_t noAnswer = unansweredBundles_.load();
  if (events + changes + dropped + bundles + unanswered + noAnswer == 0) return;
  auto counted = [](size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string start = "measurement: the run ends before the event store " + shownStorePath() +
                            " could be used again; ";
  if (events + changes + dropped > 0) {
    std::string line = start + counted(events, "event", "events");
    if (changes > 0)
      line += " and " + counted(changes, "user property change", "user property changes");
    // The comparison covers the sum: 1 event alone "is lost", 2 events and 1 change "are lost".
    // With only 4 drops the line reads "0 events kept for it are lost, and 4 more were dropped
    // before".
    line += events + changes == 1 ? " kept for it is lost" : " kept for it are lost";
    std::string reason;
    {
      // The reason is copied out so that the lock is not held while writing to the console.
      std::lock_guard lock(heldReasonMutex_);
      reason = heldReason_;
    }
    if (!reason.empty()) line += " (" + os::Strings::escapingStrayBytes(reason) + ")";
    if (dropped > 0) line += ", and " + std::to_string(dropped) + " more were dropped before";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (bundles > 0) {
    std::fprintf(stderr,
                 "%s%s the service has taken %s still in it and may be sent again at the "
                 "next launch\n",
                 start.c_str(), counted(bundles, "uploaded bundle", "uploaded bundles").c_str(),
                 bundles == 1 ? "is" : "are");
  }
  if (unanswered > 0) {
    const bool one = unanswered == 1;
    std::fprintf(stderr,
                 "measurement: the run ends before the upload of %s was answered; the service "
                 "may have taken %s, and %s still in the event store %s and may be sent again "
                 "at the next launch\n",
                 counted(unanswered, "bundle", "bundles").c_str(), one ? "it" : "them",
                 one ? "it is" : "they are", shownStorePath().c_str());
  }
  if (noAnswer > 0) {
    std::string reason;
    {
      std::lock_guard lock(unansweredReasonMutex_);
      reason = unansweredReason_;
    }
    const bool one = noAnswer == 1;
    std::fprintf(stderr,
                 "measurement: the upload of %s got no answer (%s); the service may have taken "
                 "%s, and %s still in the event store %s and may be sent again at the next "
                 "launch\n",
                 counted(noAnswer, "bundle", "bundles").c_str(),
                 os::Strings::escapingStrayBytes(reason).c_str(), one ? "it" : "them",
                 one ? "it is" : "they are", shownStorePath().c_str());
  }
}

void APMMeasurementEngine::runHeldWorkOnWorkerQueue() {
  // Cleared before any item runs; otherwise work that passes through holdUntilStoreOpens() would
  // be put straight back instead of reaching the store.
  awaitingStore_ = false;
  const bool heldElsewhere = storeHeldElsewhere_;
  storeHeldElsewhere_ = false;
  // Moved into a local because an item may push onto heldWork_ while it runs, which would upset a
  // loop over the member itself.
  auto held = std::move(heldWork_);
  heldWork_.clear();
  const size_t dropped = droppedWhileAwaitingStore_;
  // The counts (and a held deletion's activity) follow once the held work
  // has run: a deletion that meets the file held again holds itself anew.
  size_t events = 0;
  for (size_t i = 0; i < held.size(); ++i) {
    held[i].run();
    // The file stopped again meanwhile: the work that met it holds itself
    // again, and what was held after it waits behind it, in order. The
    // wait goes on as it was said; what went in is told when it is over.
    if (awaitingStore_) {
      // Pushed directly, past the limit, so work already accepted is not dropped now. With A, B
      // and C held and B meeting the stopped file, B has put itself back first and C follows it;
      // only A counts as done.
      for (size_t j = i + 1; j < held.size(); ++j) heldWork_.push_back(std::move(held[j]));
      heldEventsStoredDuringWait_ += events;
      noteHeldWork();
      return;
    }
    if (held[i].isEvent) ++events;
  }
  // Adds what earlier, interrupted tries stored: 40 events then and 60 now are told as 100.
  events += heldEventsStoredDuringWait_;
  heldEventsStoredDuringWait_ = 0;
  droppedWhileAwaitingStore_ = 0;
  // The end of the wait is announced only if its beginning was.
  if (saidStoreAwaited_) {
    saidStoreAwaited_ = false;
    engineMonitor().logWithLevel(4, 23191, "Database opened. Held events, dropped",
                                 static_cast<int64_t>(events), static_cast<int64_t>(dropped));
    std::string line = "measurement: the event store " + shownStorePath() +
                       (heldElsewhere ? " can be used again; " : " is open; ") +
                       std::to_string(events) + " events kept meanwhile go into it";
    if (dropped > 0) line += " (" + std::to_string(dropped) + " more were dropped)";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  // heldWork_ is empty and the drop counter already reset, so this brings the shared counts to
  // zero and ends both activities.
  noteHeldWork();
}

void APMMeasurementEngine::giveUpStoreOnWorkerQueue() {
  awaitingStore_ = false;
  storeHeldElsewhere_ = false;
  saidStoreAwaited_ = false;
  heldEventsStoredDuringWait_ = 0;
  if (!storeOpenFailure_) return;
  const size_t lost = heldWork_.size() + droppedWhileAwaitingStore_;
  heldWork_.clear();
  droppedWhileAwaitingStore_ = 0;
  // Comes after the list and the drop counter are cleared, so that the end step does not report
  // the same losses a second time.
  noteHeldWork();
  std::string line = "measurement: the event store " + shownStorePath() + " cannot be opened (" +
                     os::Strings::escapingStrayBytes(storeOpenFailure_->reason) +
                     "); measurement is off for this run";
  if (lost > 0) {
    line += ", and the " + std::to_string(lost) + " events and changes kept for it are lost";
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// The returned pointer shares ownership, so the caller's reporter stays alive even if the worker
// queue replaces it meanwhile.
std::shared_ptr<APMSessionReporter> APMMeasurementEngine::sessionReporter() const {
  std::lock_guard lock(sessionReporterMutex_);
  return sessionReporter_;
}

void APMMeasurementEngine::replaceSessionReporter(bool reporting) {
  auto reporter = std::make_shared<APMSessionReporter>(persistedConfig_,
                                                       APMScreenViewReporter::sharedInstance());
  reporter->setReportingEnabled(reporting);
  // Locked only for the swap, so building and switching the reporter never makes other threads
  // wait.
  std::lock_guard lock(sessionReporterMutex_);
  sessionReporter_ = std::move(reporter);
}
