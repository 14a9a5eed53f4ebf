#include "Rudivoze/Database/core/FRepoManager.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/foundation/Error.h"

namespace {

struct RepoInfoPtrHash {
  size_t operator()(const std::shared_ptr<FRepoInfo>& info) const { return info->hash(); }
};
struct RepoInfoPtrEqual {
  bool operator()(const std::shared_ptr<FRepoInfo>& a, const std::shared_ptr<FRepoInfo>& b) const {
    return a->isEqual(*b);
  }
};

struct RepoRegistryEntry {
  std::shared_ptr<FRepo> repo;
  // The database a registry lookup made for a bare configuration.
  std::shared_ptr<FRepoOwner> ownDatabase;
};
using RepoSession = std::unordered_map<std::shared_ptr<FRepoInfo>, RepoRegistryEntry,
                                       RepoInfoPtrHash, RepoInfoPtrEqual>;

struct RepoRegistry {
  // Guards the map; never held while a repo or a database is made or called.
  std::mutex mutex;
  // Serialises making repos, so that one repo is made per session and
  // address. Making a repo does not come back to the registry.
  std::mutex making;
  std::map<std::string, RepoSession> configs;
};

RepoRegistry& repoRegistry() {
  static RepoRegistry* registry = new RepoRegistry();  // lives for the process
  return *registry;
}

std::vector<std::shared_ptr<FRepo>> reposOfSession(const std::string* session) {
  RepoRegistry& registry = repoRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::shared_ptr<FRepo>> repos;
  for (const auto& [name, entries] : registry.configs) {
    if (session && name != *session) continue;
    for (const auto& [info, entry] : entries) repos.push_back(entry.repo);
  }
  return repos;
}

void forEachRepoOnWorker(const std::string* session, void (FRepo::*operation)()) {
  std::optional<std::string> name;
  if (session) name = *session;
  FRepoManager::workerQueue()->async([name, operation] {
    for (const auto& repo : reposOfSession(name ? &*name : nullptr)) ((*repo).*operation)();
  });
}

}  // namespace

const os::dispatch::QueuePtr& FRepoManager::workerQueue() {
  static const auto* queue =
      new os::dispatch::QueuePtr(os::dispatch::Queue::serial("RudivozeWorker"));
  return *queue;
}

std::shared_ptr<FRepo> FRepoManager::getRepo(
    const std::shared_ptr<FRepoInfo>& repoInfo, const std::shared_ptr<FIRDatabaseConfig>& config,
    const std::function<std::shared_ptr<FRepoOwner>()>& makeDatabase) {
  config->freeze();
  RepoRegistry& registry = repoRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto& session = registry.configs[config->sessionIdentifier()];
    auto it = session.find(repoInfo);
    if (it != session.end()) return it->second.repo;
  }
  // The database makes its repo through createRepo(); when another caller
  // made the repo meanwhile, that one is answered.
  std::shared_ptr<FRepoOwner> database;
  try {
    database = makeDatabase();
  } catch (const os::Exception& e) {
    if (e.name() != "RepoExists") throw;
  }
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto& entry = registry.configs[config->sessionIdentifier()][repoInfo];
  if (database) entry.ownDatabase = database;
  return entry.repo;
}

std::shared_ptr<FRepo> FRepoManager::createRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                                const std::shared_ptr<FIRDatabaseConfig>& config,
                                                const std::shared_ptr<FRepoOwner>& database) {
  config->freeze();
  RepoRegistry& registry = repoRegistry();
  std::lock_guard<std::mutex> making(registry.making);
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.configs[config->sessionIdentifier()].count(repoInfo))
      throw os::Exception("RepoExists", "createRepo called for Repo that already exists.");
  }
  auto repo = FRepo::create(repoInfo, config, database);
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.configs[config->sessionIdentifier()][repoInfo].repo = repo;
  return repo;
}

void FRepoManager::interrupt(const std::shared_ptr<FIRDatabaseConfig>& config) {
  forEachRepoOnWorker(&config->sessionIdentifier(), &FRepo::interrupt);
}

void FRepoManager::resume(const std::shared_ptr<FIRDatabaseConfig>& config) {
  forEachRepoOnWorker(&config->sessionIdentifier(), &FRepo::resume);
}

void FRepoManager::interruptAll() {
  forEachRepoOnWorker(nullptr, &FRepo::interrupt);
}

void FRepoManager::resumeAll() {
  forEachRepoOnWorker(nullptr, &FRepo::resume);
}

void FRepoManager::disposeRepos(const std::shared_ptr<FIRDatabaseConfig>& config) {
  const std::string session = config->sessionIdentifier();
  // Take the session out under the lock, then wait for the worker queue
  // without it: a worker block that needs the registry can still finish.
  RepoSession entries;
  {
    RepoRegistry& registry = repoRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.configs.find(session);
    if (it == registry.configs.end()) return;
    entries = std::move(it->second);
    registry.configs.erase(it);
  }
  auto dispose = [&] {
    FFDebug("I-RDB040001", "Disposing all repos for Config with name %s", session.c_str());
    for (const auto& [info, entry] : entries) entry.repo->dispose();
  };
  const auto& worker = FRepoManager::workerQueue();
  if (worker->isCurrent())
    dispose();
  else
    worker->sync(dispose);
  // The last references may be the registry's; let them go on the worker
  // queue, where the repos' own blocks run.
  worker->async(
      [doomed = std::make_shared<RepoSession>(std::move(entries))]() mutable { doomed.reset(); });
}
