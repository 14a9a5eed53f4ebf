// Test support: a folder tree as comparable facts, one line per entry
// (relative path, kind, size, mode, inode, modification time, and for a
// file its access time; a link's target), without following a link. With
// `contents`, each file's bytes are read for a checksum too, and the access
// time is left out (that read may change it).
// A folder's own access time is left out, since listing it (these facts
// themselves) may change it.
//
// Header-only and free of project dependencies.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace morvi_test {

namespace folder_facts_detail {

inline std::string stamp(const struct timespec& t) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return text;
}

// FNV-1a over the file's bytes, read through `fd`.
inline std::string checksum(int fd) {
  uint64_t hash = 1469598103934665603ULL;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 1099511628211ULL;
    }
  }
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

inline void walk(int folder, const std::string& shown, bool contents,
                 std::map<std::string, std::string>& facts) {
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!dir) {
    if (listing >= 0) ::close(listing);
    facts[shown.empty() ? "." : shown] += " (not listed)";
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string path = shown.empty() ? name : shown + "/" + name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      facts[path] = "gone while listed";
      continue;
    }
    std::string line = "mode " + std::to_string(st.st_mode) + ", inode " +
                       std::to_string(st.st_ino) + ", size " + std::to_string(st.st_size) +
                       ", modified " + stamp(st.st_mtim);
    if (S_ISREG(st.st_mode)) {
      line += ", links " + std::to_string(st.st_nlink);
      // The facts with checksums leave the access time out: their own
      // read may change it.
      if (!contents) line += ", accessed " + stamp(st.st_atim);
      if (contents) {
        const int fd =
            ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        line += ", checksum " + (fd < 0 ? std::string("unreadable") : checksum(fd));
        if (fd >= 0) ::close(fd);
      }
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(folder, name.c_str(), target, sizeof target);
      line += ", link to " + (n < 0 ? std::string("?") : std::string(target, n));
    }
    facts[path] = line;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        walk(sub, path, contents, facts);
        ::close(sub);
      }
    }
  }
  ::closedir(dir);
}

}  // namespace folder_facts_detail

inline std::map<std::string, std::string> folderFacts(const std::filesystem::path& root,
                                                      bool contents = false) {
  std::map<std::string, std::string> facts;
  const int top = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    facts["."] = "not a folder";
    return facts;
  }
  struct stat st {};
  if (::fstat(top, &st) == 0) {
    facts["."] = "inode " + std::to_string(st.st_ino) + ", modified " +
                 folder_facts_detail::stamp(st.st_mtim);
  }
  folder_facts_detail::walk(top, "", contents, facts);
  ::close(top);
  return facts;
}

// The lines that differ between two sets of facts, "PATH: was -> now".
inline std::string factsChanged(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  std::string changed;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      changed += path + ": " + was + " -> gone\n";
    } else if (now->second != was) {
      changed += path + ": " + was + " -> " + now->second + "\n";
    }
  }
  for (const auto& [path, now] : after) {
    if (!before.count(path)) changed += path + ": made, " + now + "\n";
  }
  return changed;
}

}  // namespace morvi_test
