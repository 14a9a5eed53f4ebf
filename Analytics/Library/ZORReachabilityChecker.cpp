/*
 * Turns the platform's reachability flags for one host into a status and tells a weakly held
 * delegate. start() stores its handle only after the callback and the scheduling both succeeded,
 * so a set handle_ means a running checker. From then on flags pass through the callback to
 * reachabilityFlagsChanged(), which maps them and compares the result with status_.
 */
#include "Analytics/Library/ZORReachabilityChecker.h"

#include <cstdio>

#include "Analytics/Library/ZORLogger.h"

using os::net::NetworkReachability;

const ZORReachabilityApi& ZORReachabilityApi::defaultApi() {
  // Allocated once and never freed, so the table outlives other statics at exit.
  static const ZORReachabilityApi& api = *new ZORReachabilityApi{
      [](const std::string& host) { return NetworkReachability::createWithName(host); },
      [](const ZORReachabilityHandle& h, std::function<void(uint32_t)> cb) {
        return h && h->setCallback(std::move(cb));
      },
      [](const ZORReachabilityHandle& h) {
        return h && h->scheduleWithRunLoop(os::dispatch::RunLoop::main());
      },
      [](const ZORReachabilityHandle& h) {
        return h && h->unscheduleFromRunLoop(os::dispatch::RunLoop::main());
      },
      [](ZORReachabilityHandle& h) { h.reset(); }};
  return api;
}

std::shared_ptr<ZORReachabilityChecker> ZORReachabilityChecker::checkerWithHost(
    std::weak_ptr<ZORReachabilityDelegate> delegate, const std::string& host) {
  if (host.empty()) {
    ZOR_ERROR("Invalid host specified.");
    return nullptr;
  }
  return std::shared_ptr<ZORReachabilityChecker>(
      new ZORReachabilityChecker(std::move(delegate), host));
}

ZORReachabilityChecker::ZORReachabilityChecker(std::weak_ptr<ZORReachabilityDelegate> delegate,
                                               std::string host)
    : api_(ZORReachabilityApi::defaultApi()),
      host_(std::move(host)),
      delegate_(std::move(delegate)) {}

ZORReachabilityChecker::~ZORReachabilityChecker() {
  delegate_.reset();
  stop();
}

void ZORReachabilityChecker::setReachabilityApi(const ZORReachabilityApi& api) {
  // A handle must be unscheduled and released by the table that created it.
  if (handle_) {
    ZOR_ERROR("Cannot change reachability API while reachability running; call stop first.");
    return;
  }
  api_ = api;
}

bool ZORReachabilityChecker::start() {
  if (handle_) return true;
  ZORReachabilityHandle handle = api_.createWithName ? api_.createWithName(host_) : nullptr;
  if (!handle) return false;
  std::weak_ptr<ZORReachabilityChecker> weak = weak_from_this();
  // The callback holds the checker weakly: a strong pointer would form a cycle through handle_ and
  // keep the checker alive.
  bool ok = api_.setCallback(handle, [weak](uint32_t flags) {
    if (auto self = weak.lock()) self->reachabilityFlagsChanged(flags);
  });
  ok = ok && api_.scheduleWithRunLoop(handle);
  if (!ok) {
    api_.release(handle);
    return false;
  }
  handle_ = std::move(handle);
  return true;
}

void ZORReachabilityChecker::stop() {
  if (!handle_) return;
  // Forgetting the status lets the first flags after a restart notify again, even when nothing
  // changed.
  status_ = kUnknown;
  api_.unscheduleFromRunLoop(handle_);
  api_.release(handle_);
  handle_.reset();
}

int32_t ZORReachabilityChecker::statusForFlags(uint32_t flags) {
  using N = NetworkReachability;
  const int32_t reachable = (flags & N::kIsWWAN) ? kReachableCellular : kReachable;
  if (!(flags & N::kReachable)) return kNotReachable;
  // Example: reachable, connection required and on demand counts as reachable; adding intervention
  // required makes it not reachable.
  if (!(flags & N::kConnectionRequired)) return reachable;
  if (!(flags & N::kConnectionOnTraffic) && !(flags & N::kConnectionOnDemand)) {
    return kNotReachable;
  }
  if (flags & N::kInterventionRequired) return kNotReachable;
  return reachable;
}

void ZORReachabilityChecker::reachabilityFlagsChanged(uint32_t flags) {
  char text[32];
  // The width of 8 includes the prefix: flags 2 print as 0X000002.
  snprintf(text, sizeof text, "%#08X", flags);
  ZOR_INFO(std::string("Reachability flags update: ") + text);
  const int32_t status = statusForFlags(flags);
  if (status == status_) return;
  // Stored before the call, so a delegate that asks reachabilityStatus() sees the new value.
  status_ = status;
  if (auto delegate = delegate_.lock()) delegate->reachabilityStatusChanged(*this, status);
}
