// ZORReachabilityChecker: watches whether the collection host can be reached
// and tells its delegate when the status changes: 0 unknown, 1 not
// reachable, 2 reachable, 3 reachable over the cellular network.
//
// What a caller may rely on:
//  - The platform is reached through a table of five functions (create a
//    handle for a host, set its callback, schedule it on the main run loop,
//    unschedule it, release it); the default table is os/net's host
//    reachability. The table can be replaced only while stopped.
//  - start() answers whether the checker runs; a checker that cannot start
//    stays stopped (its owner keeps assuming the host reachable).
//  - Changes arrive on the main run loop; repeated identical flags notify
//    the delegate once. stop() (and destruction) ends the notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "os/net/NetworkReachability.h"

class ZORReachabilityChecker;

class ZORReachabilityDelegate {
 public:
  virtual ~ZORReachabilityDelegate() = default;
  virtual void reachabilityStatusChanged(ZORReachabilityChecker& checker, int32_t status) = 0;
};

using ZORReachabilityHandle = std::shared_ptr<os::net::NetworkReachability>;

struct ZORReachabilityApi {
  std::function<ZORReachabilityHandle(const std::string& host)> createWithName;
  std::function<bool(const ZORReachabilityHandle&, std::function<void(uint32_t)>)> setCallback;
  std::function<bool(const ZORReachabilityHandle&)> scheduleWithRunLoop;
  std::function<bool(const ZORReachabilityHandle&)> unscheduleFromRunLoop;
  std::function<void(ZORReachabilityHandle&)> release;

  static const ZORReachabilityApi& defaultApi();
};

class ZORReachabilityChecker : public std::enable_shared_from_this<ZORReachabilityChecker> {
 public:
  enum Status : int32_t { kUnknown = 0, kNotReachable = 1, kReachable = 2, kReachableCellular = 3 };

  // nullptr (and "Invalid host specified.") for an empty host.
  static std::shared_ptr<ZORReachabilityChecker> checkerWithHost(
      std::weak_ptr<ZORReachabilityDelegate> delegate, const std::string& host);
  ~ZORReachabilityChecker();

  bool start();
  void stop();
  static int32_t statusForFlags(uint32_t flags);
  void reachabilityFlagsChanged(uint32_t flags);

  const ZORReachabilityApi& reachabilityApi() const { return api_; }
  void setReachabilityApi(const ZORReachabilityApi& api);
  int32_t reachabilityStatus() const { return status_; }
  const std::string& host() const { return host_; }
  bool isActive() const { return handle_ != nullptr; }
  void setDelegate(std::weak_ptr<ZORReachabilityDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

 private:
  ZORReachabilityChecker(std::weak_ptr<ZORReachabilityDelegate> delegate, std::string host);
  ZORReachabilityApi api_;
  ZORReachabilityHandle handle_;
  std::string host_;
  std::weak_ptr<ZORReachabilityDelegate> delegate_;
  int32_t status_ = kUnknown;
};
