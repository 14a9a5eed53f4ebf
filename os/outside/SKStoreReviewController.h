// os::outside::SKStoreReviewController: stand-in of the system's store review
// prompt. requestReview() records the request (in memory and as a "review"
// line in the JSON-lines file logPath()); the system decides whether a
// prompt shows, so nothing is shown and nothing is answered. Main thread.
#pragma once

#include <string>

namespace os::outside {

class SKStoreReviewController {
 public:
  static void requestReview();
  // Requests since the start (or the last reset).
  static int requestCount();
  static void resetRequests();
  // <container>/Library/Caches/outside/store-review.jsonl
  static std::string logPath();
};

}  // namespace os::outside
