#include "DurudirKit/ANSCleanupFilesOperation.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"

void ANSCleanupFilesOperation::main() {
  std::map<std::string, std::string> logs, compressed, packages;
  // Only files of our own: anything else is named once here and left. A
  // listing that failed (said) tells nothing: nothing is removed or
  // resumed, and what waits stays for a later start.
  const auto listed = ANSFileUtils::allFilesInDirectory(directoryUrl_, true);
  if (!listed) return;
  for (const auto& url : *listed) {
    const std::string ext = ANSFileUtils::pathExtension(url);
    const std::string base = ANSFileUtils::baseName(url);
    if (ext == "log") {
      logs[base] = url;
    } else if (ext == "gz") {
      compressed[base] = url;
    } else if (ext == "multipartmime") {
      packages[base] = url;
    } else {
      ANSFileUtils::removeOwnFile(url);
    }
  }
  for (const auto& [base, url] : logs) {
    auto it = compressed.find(base);
    if (it == compressed.end()) continue;
    errno = 0;
    if (ANSFileUtils::unlinkOwnFile(it->second) != 0 && errno != ENOENT) {
      ANSLogger::sharedLogger()->logWithLabel(
          "CleanupOperation", "Failed to remove " + it->second + ": " + std::strerror(errno));
    }
    compressed.erase(it);
  }
  std::vector<std::string> packageURLs;
  for (const auto& [base, url] : packages) packageURLs.push_back(url);
  const auto kept = URLsByRemovingOldFiles(packageURLs, maximumPendingMultipartFiles_);
  if (successBlock_) {
    std::set<std::string> logSet, gzSet, packageSet(kept.begin(), kept.end());
    for (const auto& [base, url] : logs) logSet.insert(url);
    for (const auto& [base, url] : compressed) gzSet.insert(url);
    successBlock_(logSet, gzSet, packageSet);
  }
}

std::vector<std::string> ANSCleanupFilesOperation::URLsByRemovingOldFiles(
    const std::vector<std::string>& urls, int64_t maximumFileCount) {
  // Compared as unsigned numbers: a negative maximum keeps everything.
  if (static_cast<uint64_t>(urls.size()) <= static_cast<uint64_t>(maximumFileCount)) return urls;
  std::vector<std::pair<double, std::string>> dated;
  for (const auto& url : urls) {
    os::ErrorPtr error;
    const os::Date created = ANSFileUtils::fileCreatedDateAtURL(url, os::Date{-1e300}, &error);
    if (error) {
      // Which are the oldest cannot be told now: none is removed, and the
      // next start keeps the newest.
      ANSFileUtils::logFileFailure("Keeping every waiting package for now: cannot tell the age of",
                                   url, error);
      return urls;
    }
    dated.emplace_back(created.secondsSince1970, url);
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> kept;
  for (size_t i = 0; i < dated.size(); ++i) {
    if (i < static_cast<size_t>(maximumFileCount)) {
      kept.push_back(dated[i].second);
    } else {
      ANSFileUtils::removeOwnFile(dated[i].second);
    }
  }
  return kept;
}
