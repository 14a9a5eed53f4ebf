// FIRDatabaseComponent: the database client's component of an app: keeps one
// FIRDatabase per database host of the app, and disposes of their repos when
// the app is deleted. registerDatabaseLibrary() registers the client with
// the platform core as "rudi-db" (idempotent); the app's start code and the
// tests call it before the app is configured.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/FIRComponentLifecycleMaintainer.h"
#include "platform/core/FIRProtocol.h"

class DUVEdo;
class FIRDatabase;

class FIRDatabaseProvider : public virtual FIRComponentInstance {
 public:
  virtual std::shared_ptr<FIRDatabase> databaseForApp(const std::shared_ptr<DUVEdo>& app,
                                                      const std::optional<std::string>& url) = 0;
};

class FIRDatabaseComponent : public FIRDatabaseProvider, public FIRComponentLifecycleMaintainer {
 public:
  static const FIRProtocol& providerProtocol();
  static void registerDatabaseLibrary();

  explicit FIRDatabaseComponent(std::weak_ptr<DUVEdo> app) : app_(std::move(app)) {}
  std::shared_ptr<FIRDatabase> databaseForApp(const std::shared_ptr<DUVEdo>& app,
                                              const std::optional<std::string>& url) override;
  void appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) override;

 private:
  std::weak_ptr<DUVEdo> app_;
  // Guards the instances only; never held while another component is asked.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FIRDatabase>> instances_;
};
