#include "Rudivoze/Database/api/FIRDatabaseComponent.h"

#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRAuthInterop.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/URLComponents.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponent.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIRLibrary.h"

namespace {

const char* const kDatabaseComponentClassName = "FIRDatabaseComponent";

// The path part of a URL ("" when it has none), or nullopt when the text is
// not a URL with a scheme and a host.
std::optional<std::string> databaseUrlPath(const std::string& url) {
  auto components = os::URLComponents::parse(url);
  if (!components || !components->hasAuthority || components->host.empty()) return std::nullopt;
  return components->path;
}

}  // namespace

const FIRProtocol& FIRDatabaseComponent::providerProtocol() {
  static const FIRProtocol& protocol =
      *new FIRProtocol(FIRProtocol::of<FIRDatabaseProvider>("FIRDatabaseProvider"));
  return protocol;
}

void FIRDatabaseComponent::registerDatabaseLibrary() {
  static std::mutex registrationMutex;
  std::lock_guard<std::mutex> lock(registrationMutex);
  os::runtime::Class cls = os::runtime::lookUpClass(kDatabaseComponentClassName);
  if (!cls) {
    std::function<FIRLibraryComponentsToRegister> components = [] {
      auto authDependency =
          std::make_shared<FIRDependency>(FIRProtocol::of<FIRAuthInterop>("FIRAuthInterop"), false);
      return std::vector<std::shared_ptr<FIRComponent>>{FIRComponent::componentWithProtocol(
          providerProtocol(), FIRInstantiationTimingLazy, {authDependency},
          [](FIRComponentContainer& container, bool* isCacheable) {
            *isCacheable = true;
            return std::static_pointer_cast<FIRComponentInstance>(
                std::make_shared<FIRDatabaseComponent>(container.app()));
          })};
    };
    cls = os::runtime::registerClass(os::runtime::ClassInfo(kDatabaseComponentClassName, "NSObject")
                                         .conformsTo(kFIRLibraryProtocol)
                                         .classMethod<FIRLibraryComponentsToRegister>(
                                             kFIRLibraryComponentsToRegisterSelector, components));
  }
  // Registering the same class again changes nothing (the registrants are a
  // set), so this may run after the platform core was reset.
  DUVEdo::registerInternalLibrary(cls, "rudi-db", FIRDatabase::sdkVersion());
}

std::shared_ptr<FIRDatabase> FIRDatabaseComponent::databaseForApp(
    const std::shared_ptr<DUVEdo>& app, const std::optional<std::string>& url) {
  if (!app) throw os::Exception("InvalidDUVEdo", "nil DUVEdo instance passed to databaseForApp.");
  if (!url)
    throw os::Exception("MissingDatabaseURL",
                        "Failed to get RudivozeDatabase instance: Specify DatabaseURL within "
                        "DUVEdo or from your databaseForApp:URL: call.");
  std::optional<std::string> path = databaseUrlPath(*url);
  if (!path)
    throw os::Exception("InvalidDatabaseURL",
                        "The Database URL '" + *url +
                            "' cannot be parsed. Specify a valid DatabaseURL within DUVEdo or "
                            "from your databaseForApp:URL: call.");
  if (!path->empty() && *path != "/")
    throw os::Exception("InvalidDatabaseURL",
                        "Configured Database URL '" + *url +
                            "' is invalid. It should point to the root of a Rudivoze Database "
                            "but it includes a path: " +
                            *path);
  // Asked before taking the instances lock: deleting an app holds the
  // platform core's lock while it takes ours, so the other order deadlocks.
  auto defaultApp = DUVEdo::isDefaultAppConfigured() ? DUVEdo::defaultApp() : nullptr;
  FParsedUrl parsed = FUtilities::parseUrl(*url);
  const std::string key = parsed.repoInfo->host() + ":" + parsed.path->toString();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(key);
    if (it != instances_.end()) return it->second;
  }
  // Made without the lock (the container and the auth component are asked);
  // making one only builds objects, so when another caller kept one for the
  // key meanwhile, that one wins and this one is dropped.
  std::shared_ptr<FIRAuthInterop> auth;
  if (auto container = app->container())
    auth = FIRComponentType<FIRAuthInterop>::instanceForProtocol(
        FIRProtocol::of<FIRAuthInterop>("FIRAuthInterop"), *container);
  auto provider =
      FAuthTokenProvider::authTokenProviderWithAuth(auth, FIRDatabaseQuery::sharedQueue());
  const std::string session = defaultApp == app ? std::string("default") : app->name();
  auto config = std::make_shared<FIRDatabaseConfig>(session, provider);
  auto database = std::make_shared<FIRDatabase>(app, parsed.repoInfo, config);
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.emplace(key, database).first->second;
}

void FIRDatabaseComponent::appWillBeDeleted(const std::shared_ptr<DUVEdo>& app) {
  if (!app || app->name().empty()) return;
  std::map<std::string, std::shared_ptr<FIRDatabase>> instances;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    instances.swap(instances_);
  }
  // Disposal waits for the worker queue; the instances lock is not held
  // meanwhile.
  for (const auto& [key, database] : instances) FRepoManager::disposeRepos(database->config());
}
