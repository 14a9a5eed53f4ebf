// ZOR: the process-wide entry point of the mobile analytics tracker.
//
// What a caller may rely on:
//  - sharedInstance() is one object for the process, made on first use and
//    never destroyed. It owns the named trackers (the first one made becomes
//    the default), the one dispatcher (made at start; when it cannot be made,
//    "Dispatcher initialization failed: " is logged and operations that
//    forward to it do nothing), the logger and the global switches (dry run,
//    opt-out, dispatch interval, uncaught-exception reporting).
//  - Every operation may be called from any thread. The facade's own state
//    is guarded by one lock that is never held while the dispatcher, a
//    tracker, the exception handler or the logger is called. Operations
//    with a usage code append it to the usage sequence (ZORUsageTracker).
//  - The first initialisation on an installation stores its date under the
//    standard user defaults' "ZORFirstInitTimeStamp", never changed later.
//  - The default tracker is held weakly: a tracker set with
//    setDefaultTracker() lives as long as its owner holds it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORTracker.h"
#include "os/dispatch/Dispatch.h"

class ZORBatchingDispatcher;
struct ZORURLConnectionClass;

class ZOR {
 public:
  static ZOR& sharedInstance();
  static ZORLoggerPtr sharedLogger();

  ZORTrackerPtr defaultTracker();
  void setDefaultTracker(const ZORTrackerPtr& tracker);
  std::string clientId();
  double dispatchInterval();
  void setDispatchInterval(double seconds);
  bool trackUncaughtExceptions();
  void setTrackUncaughtExceptions(bool track);

  // A tracker for the (trimmed) name, made with the tracking id when it is
  // new; nullptr for an empty name.
  ZORTrackerPtr trackerWithName(const std::string& name, const std::string& trackingId);
  ZORTrackerPtr trackerWithTrackingId(const std::string& trackingId);
  void removeTrackerByName(const std::string& name);
  // The tracker kept under that (trimmed) name, if any (no usage code).
  ZORTrackerPtr trackerForName(const std::string& name);
  // The tracker whose "&tid" is that tracking id, if any (no usage code).
  ZORTrackerPtr trackerForTrackingId(const std::string& trackingId);

  void dispatch();
  void dispatchWithCompletionHandler(std::function<void(int outcome)> handler);
  std::shared_ptr<ZORBatchingDispatcher> dispatcher();

  bool dryRun();
  void setDryRun(bool dryRun);
  bool optOut();
  void setOptOut(bool optOut);

  ZORLoggerPtr logger();
  void setLogger(ZORLoggerPtr logger);

  // The connection class handed to the dispatcher (the tracker's own by
  // default); setting it passes the dry-run switch on to it.
  void setUrlConnectionClass(const ZORURLConnectionClass& connectionClass);

 private:
  ZOR();
  ZOR(const ZOR&) = delete;
  // The dispatcher once made (nullptr before), without making it.
  std::shared_ptr<ZORBatchingDispatcher> currentDispatcher();

  // Guards the fields below; never held while another part of the tracker
  // (dispatcher, trackers, handler, logger) is called.
  std::mutex mu_;
  // Serialises making the dispatcher, and nothing else.
  std::mutex makingMu_;
  bool trackUncaughtExceptions_ = false;
  bool dryRun_ = false;
  bool optOut_ = false;
  std::shared_ptr<ZORBatchingDispatcher> dispatcher_;
  std::map<std::string, ZORTrackerPtr> trackers_;
  std::weak_ptr<ZORTracker> defaultTracker_;
};
