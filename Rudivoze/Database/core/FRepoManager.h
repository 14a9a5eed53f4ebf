// FRepoManager: the process-wide registry of repos, by session identifier
// and database location. A repo stays registered until its session is
// disposed (when its app is deleted).
//
// What a caller may rely on:
//  - All operations are thread-safe. The registry's lock is never held while
//    waiting for the worker queue, so disposing repos while another thread
//    uses one (or while the worker queue wants the registry) cannot deadlock.
//  - createRepo() for a location already registered raises "RepoExists".
//  - disposeRepos() returns after the session's repos were disposed on the
//    worker queue (run in place when called from the worker queue itself).
#pragma once

#include <functional>
#include <memory>

#include "os/dispatch/Dispatch.h"

class FRepo;
class FRepoInfo;
class FRepoOwner;
class FIRDatabaseConfig;

class FRepoManager {
 public:
  // The one serial queue ("RudivozeWorker") all database work runs on; made
  // once, never destroyed (work still running at exit may use it).
  static const os::dispatch::QueuePtr& workerQueue();
  // The repo registered for the location and configuration; when there is
  // none, `makeDatabase` makes the database that makes it (through
  // createRepo()), which the registry then keeps with the repo.
  static std::shared_ptr<FRepo> getRepo(
      const std::shared_ptr<FRepoInfo>& repoInfo, const std::shared_ptr<FIRDatabaseConfig>& config,
      const std::function<std::shared_ptr<FRepoOwner>()>& makeDatabase);
  static std::shared_ptr<FRepo> createRepo(const std::shared_ptr<FRepoInfo>& repoInfo,
                                           const std::shared_ptr<FIRDatabaseConfig>& config,
                                           const std::shared_ptr<FRepoOwner>& database);
  static void interrupt(const std::shared_ptr<FIRDatabaseConfig>& config);
  static void resume(const std::shared_ptr<FIRDatabaseConfig>& config);
  static void interruptAll();
  static void resumeAll();
  static void disposeRepos(const std::shared_ptr<FIRDatabaseConfig>& config);
};
