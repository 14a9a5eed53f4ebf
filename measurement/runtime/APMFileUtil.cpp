/*
 * Works out where the engine's files live, and flags or deletes them. The path helpers answer an
 * empty string when the name is empty or the platform folder is missing, and only the missing
 * folder is reported, through a function pointer that can be swapped at run time. Deletion opens
 * the parent folder first and does the rest through that handle.
 */
#include "measurement/runtime/APMFileUtil.h"

#include <atomic>

#include "measurement/runtime/APMError.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/UserDefaults.h"

namespace {

std::atomic<APMFolderReport> gFolderReport{nullptr};

void reportMissingFolder(int64_t code, const char* message) {
  // Loaded once into a local, so a change to null from another thread cannot fall between the test
  // and the call.
  if (const APMFolderReport report = gFolderReport.load(std::memory_order_acquire)) {
    report(1, code, message);
  }
}

}  // namespace

void APMSetFolderReport(APMFolderReport report) {
  // Pairs with the acquire load in reportMissingFolder: what the installing thread wrote before
  // this is visible to the report when it runs.
  gFolderReport.store(report, std::memory_order_release);
}

std::string APMLibraryPreferencesPath(std::string_view suiteName) {
  if (suiteName.empty()) return {};
  // Looked up only to notice a missing folder; the path itself comes from UserDefaults below.
  const std::string library = os::Container::library();
  if (library.empty()) {
    reportMissingFolder(19000, "NSSearchPath for Library directory is empty");
    return {};
  }
  return os::UserDefaults::pathForDomain(std::string(suiteName));
}

std::string APMApplicationSupportPath(std::string_view name) {
  if (name.empty()) return {};
  const std::string support = os::Container::applicationSupport();
  if (support.empty()) {
    reportMissingFolder(19001, "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return os::FileManager::join(os::FileManager::join(support, "Rarivu/Measurement"),
                               std::string(name));
}

bool APMExcludeFromBackup(const std::string& path, os::ErrorPtr* error) {
  return os::BackupExclusion::setExcludedFromBackup(path, true, error);
}

bool APMDeleteFile(const std::string& path, os::ErrorPtr* error) {
  if (path.empty()) {
    APMMakeErrorWithCode(error, 1, "Received empty path for deleting file");
    return false;
  }
  // Only a file of the engine's own: a link, a FIFO or a folder in its
  // place may be another program's, and stays. Looked at and removed
  // within its folder held open, so both are the same folder's entry.
  const size_t slash = path.rfind('/');
  // "a/b.db" splits into "a" and "b.db", "/b.db" into "/" and "b.db", and "b.db" into "." and
  // itself. Without the case for slash 0 a file in the root would get an empty folder path.
  const std::string folderPath =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto folder = os::HeldFolder::open(folderPath);
  if (!folder.isHere()) {
    folder.passError(error);
    return false;
  }
  auto kind = folder->kindOf(name);
  if (!kind.isHere()) {
    kind.passError(error);
    return false;
  }
  if (!kind->empty()) {
    APMMakeErrorWithCode(
        error, 2, "“" + path + "” is " + *kind + ", not a file of the app's own; left as it is");
    return false;
  }
  return folder->removeEntry(name, error);
}
