/*
 * Delivers named notifications to registered observers and lets a remover wait until running
 * callbacks have finished. Registrations are shared entries in one list, guarded by the State
 * mutex. A post copies the matching entries under that mutex, releases it, then runs each one
 * directly or through its queue. Both routes end in deliver(), which checks the removed flag and
 * records the running thread; removal sets that flag and waits on those records.
 */
#include "os/foundation/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace os {

// Named rather than anonymous: the center's State, which the header
// declares, holds these.
namespace notification_center {

struct Entry {
  uint64_t id = 0;
  const void* owner = nullptr;
  std::string name;
  const void* sender = nullptr;
  dispatch::QueuePtr queue;
  NotificationCenter::Callback callback;
  // Guarded by State::mu.
  bool removed = false;
  // A thread appears once per nested call, so a callback that posts its own notification again is
  // listed twice.
  std::vector<std::thread::id> running;  // threads inside callback right now

  bool matches(const Notification& n) const {
    return (name.empty() || name == n.name) && (!sender || sender == n.sender);
  }
};

}  // namespace notification_center

using notification_center::Entry;

struct NotificationCenter::State {
  std::mutex mu;
  std::condition_variable idle;
  std::vector<std::shared_ptr<Entry>> entries;
  uint64_t nextId = 1;

  // The removed check and the running record share one lock hold, so a remover either stops this
  // call or sees it and waits. The callback runs with mu released, which lets it post, add or
  // remove.
  void deliver(const std::shared_ptr<Entry>& e, const Notification& n) {
    {
      std::lock_guard lock(mu);
      if (e->removed) return;
      e->running.push_back(std::this_thread::get_id());
    }
    // A destructor does the cleanup so that a callback that throws still clears its record;
    // otherwise a remover would wait forever.
    struct Done {
      State* s;
      Entry* e;
      ~Done() {
        std::lock_guard lock(s->mu);
        auto it = std::find(e->running.begin(), e->running.end(), std::this_thread::get_id());
        // Erases one record only, leaving those of outer calls on this thread.
        if (it != e->running.end()) e->running.erase(it);
        s->idle.notify_all();
      }
    } done{this, e.get()};
    e->callback(n);
  }

  template <class Pred>
  void removeWhere(Pred pred) {
    std::unique_lock lock(mu);
    // Keeps the entries alive after they leave the list, since the wait below still reads their
    // running records.
    std::vector<std::shared_ptr<Entry>> gone;
    auto it = std::remove_if(entries.begin(), entries.end(), [&](const std::shared_ptr<Entry>& e) {
      if (!pred(*e)) return false;
      e->removed = true;
      gone.push_back(e);
      return true;
    });
    entries.erase(it, entries.end());
    // A callback still running on another thread may touch its owner: wait it
    // out. One running on this thread is our caller, so it cannot be waited for.
    auto self = std::this_thread::get_id();
    // With running = {A, A, B} and the caller on A, this waits until B has left.
    idle.wait(lock, [&] {
      for (const auto& e : gone) {
        for (auto id : e->running) {
          if (id != self) return false;
        }
      }
      return true;
    });
  }
};

NotificationCenter::NotificationCenter() : s_(std::make_shared<State>()) {}
NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static NotificationCenter* center = new NotificationCenter;
  return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* sender,
                                              dispatch::QueuePtr queue, Callback block) {
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->sender = sender;
  e->queue = std::move(queue);
  e->callback = std::move(block);
  std::lock_guard lock(s_->mu);
  // Ids start at 1, leaving 0 for the invalid token.
  e->id = s_->nextId++;
  s_->entries.push_back(e);
  return ObserverToken{e->id};
}

ObserverToken NotificationCenter::addObserver(const void* owner, Callback callback,
                                              std::string name, const void* sender) {
  auto e = std::make_shared<Entry>();
  e->owner = owner;
  e->name = std::move(name);
  e->sender = sender;
  e->callback = std::move(callback);
  std::lock_guard lock(s_->mu);
  e->id = s_->nextId++;
  s_->entries.push_back(e);
  return ObserverToken{e->id};
}

void NotificationCenter::removeObserver(ObserverToken token) {
  if (!token) return;
  s_->removeWhere([&](const Entry& e) { return e.id == token.id; });
}

void NotificationCenter::removeObserver(const void* owner) {
  // Block observers have a null owner, so a null here would match them all.
  if (!owner) return;
  s_->removeWhere([&](const Entry& e) { return e.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name,
                                        const void* sender) {
  if (!owner) return;
  s_->removeWhere([&](const Entry& e) {
    return e.owner == owner && (name.empty() || e.name == name) && (!sender || e.sender == sender);
  });
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(s_->mu);
    for (const auto& e : s_->entries) {
      if (e->matches(notification)) targets.push_back(e);
    }
  }
  for (const auto& e : targets) {
    if (e->queue) {
      // The queued block holds the State, so delivery still works if the center is destroyed
      // first.
      auto state = s_;
      e->queue->async([state, e, notification] { state->deliver(e, notification); });
    } else {
      s_->deliver(e, notification);
    }
  }
}

void NotificationCenter::post(std::string name, const void* sender, Dictionary userInfo) {
  post(Notification{std::move(name), sender, std::move(userInfo)});
}

size_t NotificationCenter::observerCount() const {
  std::lock_guard lock(s_->mu);
  return s_->entries.size();
}

}  // namespace os
