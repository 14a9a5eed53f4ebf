/*
 * Counts review requests in an atomic and appends each one, with its time, as a record to a log
 * file.
 */
#include "os/outside/SKStoreReviewController.h"

#include <atomic>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"
#include "os/outside/EventRecord.h"

namespace os::outside {

namespace {
std::atomic<int> gRequests{0};
}

void SKStoreReviewController::requestReview() {
  ++gRequests;
  EventRecord r;
  r.kind = "review";
  r.name = "requestReview";
  r.time = os::dispatch::now();
  appendRecord("store-review.jsonl", r);
}

int SKStoreReviewController::requestCount() {
  return gRequests;
}

void SKStoreReviewController::resetRequests() {
  // Only the count in memory starts over; lines already in the file stay there.
  gRequests = 0;
}

std::string SKStoreReviewController::logPath() {
  return FileManager::join(outsideLogDirectory(), "store-review.jsonl");
}

}  // namespace os::outside
