// Test support: what anyone does in a folder tree that is not the app's,
// seen through inotify while a case runs the app.
//
// The folder and every folder below it are watched from the start (a
// folder made in it later is watched as it appears); each event is kept
// as "PATH: WHAT" with the path relative to the folder. An open, a read, a
// write, a change of facts, an entry made, removed or renamed, all show;
// a look by path (stat) does not, which is why the cases also compare the
// folder's facts. The watch follows the folders' inodes, not their names:
// a folder renamed or exchanged elsewhere keeps being watched.
//
// Header-only and free of project dependencies.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace morvi_test {

class FolderEvents {
 public:
  explicit FolderEvents(const std::filesystem::path& root) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::strerror(errno);
      return;
    }
    // Every folder is listed before the first watch, so the listing itself
    // is no event; each is held by an O_PATH descriptor (which makes none
    // either), through which it is watched wherever its name goes.
    std::vector<std::pair<int, std::string>> folders;
    const int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
      why_ = root.string() + ": " + std::strerror(errno);
      return;
    }
    folders.emplace_back(top, "");
    for (size_t i = 0; i < folders.size(); ++i) {
      const int listing = ::openat(folders[i].first, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (!dir) {
        if (listing >= 0) ::close(listing);
        why_ = root.string() + "/" + folders[i].second + ": " + std::strerror(errno);
        for (const auto& folder : folders) ::close(folder.first);
        return;
      }
      while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const int sub =
            ::openat(folders[i].first, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          folders.emplace_back(sub,
                               folders[i].second.empty() ? name : folders[i].second + "/" + name);
        }
      }
      ::closedir(dir);
    }
    for (const auto& [folder, shown] : folders) {
      if (!watch(folder, shown) && why_.empty()) why_ = shown + ": " + std::strerror(errno);
    }
    if (!why_.empty()) return;
    thread_ = std::thread([this] { read(); });
  }
  FolderEvents(const FolderEvents&) = delete;
  FolderEvents& operator=(const FolderEvents&) = delete;
  ~FolderEvents() { stop(); }

  // False (and why() says why) where inotify could not watch the folder.
  bool watching() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Events as lines to read: each kind once, in the order first seen, with
  // how often it came; at most `lines` of them.
  static std::string summary(const std::vector<std::string>& events, size_t lines = 60) {
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const std::string& event : events) {
      if (counts[event]++ == 0) order.push_back(event);
    }
    std::string text;
    for (size_t i = 0; i < order.size() && i < lines; ++i) {
      text += "  " + order[i];
      if (counts[order[i]] > 1) text += " (" + std::to_string(counts[order[i]]) + " times)";
      text += "\n";
    }
    if (order.size() > lines) text += "  and " + std::to_string(order.size() - lines) + " more\n";
    return text;
  }

  // Ends the watch; every event seen, in order.
  std::vector<std::string> stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    for (const int held : held_) ::close(held);
    held_.clear();
    return events_;
  }

 private:
  static constexpr uint32_t kMask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_CLOSE_NOWRITE | IN_OPEN | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_CREATE | IN_DELETE | IN_DELETE_SELF;

  // Watches the folder `held` holds (the descriptor is kept, and closed at
  // the end); false when inotify refused it.
  bool watch(int held, const std::string& shown) {
    const std::string through = "/proc/self/fd/" + std::to_string(held);
    const int wd = ::inotify_add_watch(fd_, through.c_str(), kMask);
    std::lock_guard<std::mutex> g(mu_);
    held_.push_back(held);
    if (wd < 0) return false;
    folders_[wd] = {held, shown};
    return true;
  }
  static std::string what(uint32_t mask) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {IN_ACCESS, "read"},
        {IN_MODIFY, "written"},
        {IN_ATTRIB, "facts changed"},
        {IN_CLOSE_WRITE, "closed after writing"},
        {IN_CLOSE_NOWRITE, "closed"},
        {IN_OPEN, "opened"},
        {IN_MOVED_FROM, "moved away"},
        {IN_MOVED_TO, "moved in"},
        {IN_CREATE, "made"},
        {IN_DELETE, "removed"},
        {IN_DELETE_SELF, "itself removed"},
        {IN_Q_OVERFLOW, "events lost (queue overflow)"}};
    std::string text;
    for (const auto& [bit, name] : kNames) {
      if (mask & bit) text += (text.empty() ? "" : ", ") + std::string(name);
    }
    if (mask & IN_ISDIR) text += " (a folder)";
    return text;
  }

  void read() {
    alignas(struct inotify_event) char buffer[16384];
    // A last pass after done_ collects what came before stop() was called.
    for (bool last = false;;) {
      if (done_.load()) last = true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, last ? 0 : 20) > 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
          if (event->mask & IN_IGNORED) continue;
          std::string path;
          int folder = -1;
          {
            std::lock_guard<std::mutex> g(mu_);
            const auto found = folders_.find(event->wd);
            if (found != folders_.end()) {
              folder = found->second.first;
              path = found->second.second;
            }
          }
          if (event->len > 0) path += (path.empty() ? "" : "/") + std::string(event->name);
          if (path.empty()) path = ".";
          {
            std::lock_guard<std::mutex> g(mu_);
            events_.push_back(path + ": " + what(event->mask));
          }
          // What is made below is watched too, so that what happens in it shows.
          if ((event->mask & IN_CREATE) && (event->mask & IN_ISDIR) && folder >= 0 &&
              event->len > 0) {
            const int sub =
                ::openat(folder, event->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) (void)watch(sub, path);
          }
        }
        if (n > 0) continue;
      }
      if (last) return;
    }
  }

  int fd_ = -1;
  std::string why_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::map<int, std::pair<int, std::string>> folders_;  // watch: held folder, shown path
  std::vector<int> held_;
  std::vector<std::string> events_;
  std::thread thread_;
};

}  // namespace morvi_test
