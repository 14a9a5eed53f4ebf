/*
 * Finds the database for an app and drives its repo. The static lookups settle the app and the
 * URL, then ask the provider in the app's component container, which keeps the instances. A new
 * instance has no repo; the first call that needs one goes through ensureRepo(), which creates it
 * under mutex_ and so freezes the settings that assertUnfrozen() guards. Purge, online and offline
 * calls are posted to the shared worker queue and return without waiting for the repo.
 */
#include "Rudivoze/Database/api/FIRDatabase.h"

#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "Rudivoze/Database/utilities/FValidation.h"
#include "os/foundation/Error.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIROptions.h"

void FIRDatabase::raiseDefaultAppNotConfigured() {
  throw os::Exception("DUVEdoNotConfigured",
                      "Failed to get default Rudivoze Database instance. Must call `[DUVEdo "
                      "configure]` (`RudivozeApp.configure()` in Swift) before using Rudivoze "
                      "Database.");
}

std::shared_ptr<FIRDatabase> FIRDatabase::database() {
  if (!DUVEdo::isDefaultAppConfigured()) raiseDefaultAppNotConfigured();
  return databaseForApp(DUVEdo::defaultApp());
}

std::shared_ptr<FIRDatabase> FIRDatabase::databaseWithURL(const std::string& url) {
  auto app = DUVEdo::isDefaultAppConfigured() ? DUVEdo::defaultApp() : nullptr;
  if (!app) raiseDefaultAppNotConfigured();
  return databaseForApp(app, url);
}

std::shared_ptr<FIRDatabase> FIRDatabase::databaseForApp(const std::shared_ptr<DUVEdo>& app) {
  if (!app) throw os::Exception("InvalidDUVEdo", "nil DUVEdo instance passed to databaseForApp.");
  std::optional<std::string> url;
  // An app without options and one with an empty URL both leave url unset, so the two-argument
  // overload raises "MissingDatabaseURL" for them.
  if (auto options = app->options()) {
    std::string configured = options->databaseURL();
    if (!configured.empty()) url = configured;
  }
  return databaseForApp(app, url);
}

std::shared_ptr<FIRDatabase> FIRDatabase::databaseForApp(const std::shared_ptr<DUVEdo>& app,
                                                         const std::optional<std::string>& url) {
  if (!app) throw os::Exception("InvalidDUVEdo", "nil DUVEdo instance passed to databaseForApp.");
  if (!url)
    throw os::Exception("MissingDatabaseURL",
                        "Failed to get RudivozeDatabase instance: Specify DatabaseURL within "
                        "DUVEdo or from your databaseForApp:URL: call.");
  // The provider belongs to the app's container, so instances are found and kept there rather than
  // built here. Without a container the provider stays null and the call is refused.
  auto container = app->container();
  std::shared_ptr<FIRDatabaseProvider> provider;
  if (container)
    provider = FIRComponentType<FIRDatabaseProvider>::instanceForProtocol(
        FIRDatabaseComponent::providerProtocol(), *container);
  if (!provider)
    throw os::Exception("DUVEdoNotConfigured",
                        "The database client is not registered with the platform core.");
  return provider->databaseForApp(app, url);
}

std::string FIRDatabase::buildVersion() {
  return sdkVersion() + "_Jan 17 2020";
}

void FIRDatabase::setLoggingEnabled(bool enabled) {
  // The switch is set before the version line is logged, so turning logging on writes the line and
  // turning it off doesn't.
  FUtilities::setLoggingEnabled(enabled);
  FFDebug("I-RDB024001", "BUILD Version: %s", buildVersion().c_str());
}

std::shared_ptr<FIRDatabase> FIRDatabase::createDatabaseForTests(
    std::shared_ptr<FRepoInfo> repoInfo, std::shared_ptr<FIRDatabaseConfig> config) {
  // The weak app pointer is empty, so app() returns null for such a database.
  auto database = std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), std::move(repoInfo),
                                                std::move(config));
  database->ensureRepo();
  return database;
}

FIRDatabase::FIRDatabase(std::weak_ptr<DUVEdo> app, std::shared_ptr<FRepoInfo> repoInfo,
                         std::shared_ptr<FIRDatabaseConfig> config)
    : app_(std::move(app)), repoInfo_(std::move(repoInfo)), config_(std::move(config)) {}

// Creates the repo on the first call and returns the same one afterwards. shared_from_this() needs
// a database owned by a shared_ptr, so this can't run in the constructor or on a stack object.
// mutex_ isn't recursive and stays held during createRepo(), which must therefore not call back
// into ensureRepo() or assertUnfrozen().
std::shared_ptr<FRepo> FIRDatabase::ensureRepo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!repo_) repo_ = FRepoManager::createRepo(repoInfo_, config_, shared_from_this());
  return repo_;
}

FIRDatabaseReference FIRDatabase::reference() {
  return FIRDatabaseReference(ensureRepo(), FPath::empty());
}

FIRDatabaseReference FIRDatabase::referenceWithPath(const std::string& path) {
  // Taken before the path is checked, so even a refused path puts the database in use and freezes
  // its settings.
  auto repo = ensureRepo();
  FValidation::validateFromValidRootPathString("referenceWithPath", path);
  return FIRDatabaseReference(repo, FPath::pathWithString(path));
}

FIRDatabaseReference FIRDatabase::referenceFromURL(const std::optional<std::string>& url) {
  auto repo = ensureRepo();
  if (!url)
    throw os::Exception("InvalidDatabaseURL", "Invalid nil url passed to referenceFromURL:");
  FParsedUrl parsed = FUtilities::parseUrl(*url);
  FValidation::validateFromValidURL("referenceFromURL:", parsed);
  // Only the hosts are compared; the URL's path becomes the path of the reference.
  if (parsed.repoInfo->host() != repoInfo_->host())
    throw os::Exception("InvalidDatabaseURL",
                        "Invalid URL (" + *url +
                            ") passed to getReference(). URL was expected to match configured "
                            "Database URL: " +
                            reference().URL());
  return FIRDatabaseReference(repo, parsed.path);
}

void FIRDatabase::purgeOutstandingWrites() {
  auto repo = ensureRepo();
  // The block holds its own shared pointer, so the repo lives until the block has run, even if the
  // database is released first.
  FIRDatabaseQuery::sharedQueue()->async([repo] { repo->purgeOutstandingWrites(); });
}

void FIRDatabase::goOnline() {
  auto repo = ensureRepo();
  FIRDatabaseQuery::sharedQueue()->async([repo] { repo->resume(); });
}

void FIRDatabase::goOffline() {
  auto repo = ensureRepo();
  FIRDatabaseQuery::sharedQueue()->async([repo] { repo->interrupt(); });
}

// A non-null repo_ is the mark that the database is in use. The setters call this before they
// touch config_, so a refused call leaves the setting as it was.
void FIRDatabase::assertUnfrozen(const char* methodName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (repo_)
    throw os::Exception("FIRDatabaseAlreadyInUse",
                        std::string("Calls to ") + methodName +
                            " must be made before any other usage of FIRDatabase instance.");
}

bool FIRDatabase::persistenceEnabled() const {
  return config_->persistenceEnabled();
}
void FIRDatabase::setPersistenceEnabled(bool enabled) {
  assertUnfrozen("setPersistenceEnabled");
  config_->setPersistenceEnabled(enabled);
}
uint64_t FIRDatabase::persistenceCacheSizeBytes() const {
  return config_->persistenceCacheSizeBytes();
}
void FIRDatabase::setPersistenceCacheSizeBytes(uint64_t bytes) {
  assertUnfrozen("setPersistenceCacheSizeBytes");
  config_->setPersistenceCacheSizeBytes(bytes);
}
os::dispatch::QueuePtr FIRDatabase::callbackQueue() const {
  return config_->callbackQueue();
}
void FIRDatabase::setCallbackQueue(os::dispatch::QueuePtr queue) {
  assertUnfrozen("setCallbackQueue");
  config_->setCallbackQueue(std::move(queue));
}
