// FIRDatabase: the database of one configured app and one database URL: the
// entry to references, and the switches that must be set before first use
// (persistence, cache size, callback queue).
//
// What a caller may rely on:
//  - database()/databaseForApp() answer the same object for the same app
//    and database host; misuse raises "DUVEdoNotConfigured", "InvalidDUVEdo",
//    "MissingDatabaseURL" or "InvalidDatabaseURL" on the caller's thread.
//  - The first reference(), referenceWithPath(), referenceFromURL(),
//    purgeOutstandingWrites(), goOnline() or goOffline() puts the database in
//    use: its repo starts and its settings freeze ("FIRDatabaseAlreadyInUse").
//  - Every operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Rudivoze/Database/api/FIRDatabaseReference.h"
#include "os/dispatch/Dispatch.h"

class DUVEdo;
class FRepo;
class FRepoInfo;
class FIRDatabaseConfig;

class FIRDatabase : public FRepoOwner, public std::enable_shared_from_this<FIRDatabase> {
 public:
  static std::shared_ptr<FIRDatabase> database();
  static std::shared_ptr<FIRDatabase> databaseWithURL(const std::string& url);
  static std::shared_ptr<FIRDatabase> databaseForApp(const std::shared_ptr<DUVEdo>& app);
  static std::shared_ptr<FIRDatabase> databaseForApp(const std::shared_ptr<DUVEdo>& app,
                                                     const std::optional<std::string>& url);
  // Raises "DUVEdoNotConfigured": no default app to take the database from.
  [[noreturn]] static void raiseDefaultAppNotConfigured();
  static std::string sdkVersion() { return "6.0.0"; }
  static std::string buildVersion();
  static void setLoggingEnabled(bool enabled);
  // A database with no app for a location and configuration (tests, and
  // references made from a configuration alone); its repo is started at once.
  static std::shared_ptr<FIRDatabase> createDatabaseForTests(
      std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<FIRDatabaseConfig> config);

  FIRDatabase(std::weak_ptr<DUVEdo> app, std::shared_ptr<FRepoInfo> repoInfo,
              std::shared_ptr<FIRDatabaseConfig> config);

  std::shared_ptr<DUVEdo> app() const { return app_.lock(); }
  const std::shared_ptr<FRepoInfo>& repoInfo() const { return repoInfo_; }
  const std::shared_ptr<FIRDatabaseConfig>& config() const { return config_; }

  FIRDatabaseReference reference();
  FIRDatabaseReference referenceWithPath(const std::string& path);
  FIRDatabaseReference referenceFromURL(const std::optional<std::string>& url);
  void purgeOutstandingWrites();
  void goOnline();
  void goOffline();

  bool persistenceEnabled() const;
  void setPersistenceEnabled(bool enabled);
  uint64_t persistenceCacheSizeBytes() const;
  void setPersistenceCacheSizeBytes(uint64_t bytes);
  os::dispatch::QueuePtr callbackQueue() const;
  void setCallbackQueue(os::dispatch::QueuePtr queue);

  std::shared_ptr<FRepo> ensureRepo();

 private:
  void assertUnfrozen(const char* methodName) const;

  std::weak_ptr<DUVEdo> app_;
  std::shared_ptr<FRepoInfo> repoInfo_;
  std::shared_ptr<FIRDatabaseConfig> config_;
  mutable std::mutex mutex_;
  std::shared_ptr<FRepo> repo_;
};
