#include "crash/CLSInternalReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSReportClaim.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/FileManager.h"

namespace {

std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<os::Date> dateFromSeconds(const os::Value& value) {
  if (!value.isNumber()) return std::nullopt;
  return os::Date{static_cast<double>(value.asUInt64())};
}

// Why the metadata record `name` in `folder` gave no session identifier;
// none when something other than a file of the report's own stands there,
// or one larger than any the reporter writes (not opened: the package
// leaves it out and names it).
std::optional<std::string> whyNoIdentifier(const std::shared_ptr<os::HeldFolder>& folder,
                                           const os::ErrorPtr& folderError,
                                           const std::string& name) {
  if (!folder) return folderError ? folderError->localizedDescription() : std::string("no folder");
  const std::string path = folder->pathOf(name);
  // Nothing there or not looked at: the system's reason says which.
  const os::Found<struct stat> look = os::lookAt(folder->fd(), name, path);
  if (!look.isHere()) return path + ": " + strerror(look.code() != 0 ? look.code() : EIO);
  const struct stat& st = *look;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<uint64_t>(st.st_size) > kCLSFileReadLimit)
    return std::nullopt;
  if (st.st_size == 0) return path + " is empty (0 bytes)";
  if (const auto opened = folder->openFile(name, os::OwnFile::Access::Read); !opened.isHere())
    return path + ": " + strerror(opened.code());
  return path + " holds no session identifier in its first line";
}

}  // namespace

std::shared_ptr<CLSInternalReport> CLSInternalReport::reportWithPath(
    const std::optional<std::string>& path) {
  return initWithPath(path);
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::reportWithClaim(
    const std::string& path, std::shared_ptr<CLSReportClaim> claim) {
  return identified(path, std::move(claim));
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::initWithPath(
    const std::optional<std::string>& path) {
  if (!path) return nullptr;
  return identified(*path, nullptr);
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::identified(
    const std::string& path, std::shared_ptr<CLSReportClaim> claim) {
  std::shared_ptr<CLSInternalReport> report(new CLSInternalReport(path, std::string()));
  if (claim) report->holdClaim(std::move(claim));
  std::optional<std::string> identifier;
  os::ErrorPtr readError;
  if (auto sections = report->readContentFile("metadata.clsrecord", &readError)) {
    if (const std::string* id = (*sections)[0]["identity"]["session_id"].getString()) {
      identifier = *id;
    }
  }
  if (!identifier || identifier->empty()) {
    os::ErrorPtr folderError;
    auto folder = report->folder(&folderError);
    // A read that failed for now (too many open files) is not said here:
    // the report's handling names it once, where it stops.
    if (!failedForNow(readError) && !failedForNow(folderError))
      if (auto why = whyNoIdentifier(folder, folderError, "metadata.clsrecord"))
        CLSConsoleLog("[Dozedudezar:Crash] Unable to read identifier at path " + path + ": " +
                      *why);
    // The directory is named after the session identifier, so a launch whose
    // metadata did not reach the disk is still known by it.
    std::string name = lastPathComponent(path);
    if (name.empty() || name == "/" || name[0] == '.') return nullptr;
    identifier = name;
  }
  report->identifier_ = *identifier;
  return report;
}

std::shared_ptr<CLSInternalReport> CLSInternalReport::initWithPath(
    const std::optional<std::string>& path, const std::optional<std::string>& executionIdentifier) {
  if (!path || !executionIdentifier) return nullptr;
  return std::shared_ptr<CLSInternalReport>(new CLSInternalReport(*path, *executionIdentifier));
}

std::string CLSInternalReport::directoryName() const {
  return lastPathComponent(path_);
}

std::string CLSInternalReport::pathForContentFile(const std::string& name) const {
  return os::FileManager::join(path_, name);
}

std::string CLSInternalReport::metadataPath() const {
  return pathForContentFile("metadata.clsrecord");
}

std::string CLSInternalReport::binaryImagePath() const {
  return pathForContentFile("binary_images.clsrecord");
}

// The name lists are never destroyed: the reporter's threads may still read
// them while the process exits.
const std::vector<std::string>& CLSInternalReport::submittableFilenames() {
  static const auto* names = new std::vector<std::string>{"exception.clsrecord",
                                                          "signal.clsrecord",
                                                          "custom_exception_a.clsrecord",
                                                          "custom_exception_b.clsrecord",
                                                          "mach_exception.clsrecord",
                                                          "errors_a.clsrecord",
                                                          "errors_b.clsrecord"};
  return *names;
}

const std::vector<std::string>& CLSInternalReport::crashFilenames() {
  static const auto* names = new std::vector<std::string>{
      "exception.clsrecord", "mach_exception.clsrecord", "signal.clsrecord"};
  return *names;
}

void CLSInternalReport::setPath(std::string path) {
  path_ = std::move(path);
  if (folder_) folder_->setPath(path_);
}

void CLSInternalReport::holdClaim(std::shared_ptr<CLSReportClaim> claim) {
  claim_ = std::move(claim);
  if (claim_ && claim_->folder()) {
    folder_ = claim_->folder();
    folder_->setPath(path_);
  }
}

std::shared_ptr<os::HeldFolder> CLSInternalReport::folder(os::ErrorPtr* error) const {
  if (error) *error = nullptr;
  if (!folder_) {
    auto opened = os::HeldFolder::open(path_);
    opened.passError(error);
    if (opened.isHere()) folder_ = std::make_shared<os::HeldFolder>(std::move(opened).value());
  }
  return folder_;
}

std::optional<bool> CLSInternalReport::folderIsAtPath(os::ErrorPtr* error) const {
  os::ErrorPtr opened;
  auto held = folder(&opened);
  if (held) {
    const os::Found<bool> at = held->isAt(path_);
    at.passError(error);
    if (at.isHere()) return *at;
    return std::nullopt;
  }
  // No folder to be at the path: nothing is there, or something else is;
  // a look that failed is told.
  const int code = os::posixCode(opened);
  if (code == ENOENT || code == ENOTDIR || code == ELOOP || !os::fileKind(opened).empty())
    return false;
  if (error) *error = opened;
  return std::nullopt;
}

std::optional<os::Array> CLSInternalReport::readContentFile(const std::string& name,
                                                            os::ErrorPtr* error) const {
  auto held = folder(error);
  if (!held) return std::nullopt;
  auto bytes = held->readFile(name, kCLSFileReadLimit);
  bytes.passError(error);
  if (!bytes.isHere()) {
    CLS_LOG_WARN("Unable to read file %s\n", held->pathOf(name).c_str());
    return std::nullopt;
  }
  os::Array sections = CLSFileSectionsOf(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (sections.empty()) return std::nullopt;
  return sections;
}

size_t CLSInternalReport::removeOwnFilesThroughFolder() const {
  os::ErrorPtr opened;
  auto held = folder(&opened);
  if (!held) {
    // No folder there holds no file of the report's; one that could not be
    // opened for now is not known to be emptied: counted as one left.
    if (!failedForNow(opened)) return 0;
    CLSConsoleLog("[Dozedudezar:Crash] Unable to remove the report's files: " +
                  opened->localizedDescription());
    return 1;
  }
  auto entries = held->list();
  if (!entries.isHere()) {
    // Not listed, so not known to be emptied: counted as one left.
    CLSConsoleLog("[Dozedudezar:Crash] Unable to remove the report's files: " + entries.reason());
    return 1;
  }
  size_t left = 0;
  for (const auto& entry : *entries) {
    if (!entry.isOwnFile()) continue;
    os::ErrorPtr error;
    if (!held->removeEntry(entry.name, &error)) {
      ++left;
      CLSConsoleLog("[Dozedudezar:Crash] Unable to remove " + held->pathOf(entry.name) + ": " +
                    (error ? error->localizedDescription() : std::string("unknown error")));
    }
  }
  return left;
}

bool CLSInternalReport::failedForNow(const os::ErrorPtr& error) {
  return error && os::posixCode(error) != ENOENT && os::fileKind(error).empty();
}

bool CLSInternalReport::contentFileExists(const std::string& name, os::ErrorPtr* error) const {
  // Whatever stands at the name counts, its link not followed.
  os::ErrorPtr lookError;
  auto held = folder(&lookError);
  if (held) {
    const auto kind = held->kindOf(name);
    if (kind.isHere()) return true;
    lookError = kind.error();
  }
  if (error && failedForNow(lookError)) *error = lookError;
  return false;
}

bool CLSInternalReport::checkExistenceOfAtLeastOnceFileInArray(
    const std::vector<std::string>& names, os::ErrorPtr* error) const {
  // A look that failed does not say the file is absent: the others are
  // still looked at, and the first such failure is told.
  os::ErrorPtr failed;
  for (const std::string& name : names) {
    os::ErrorPtr lookError;
    if (contentFileExists(name, &lookError)) return true;
    if (lookError && !failed) failed = lookError;
  }
  if (error) *error = failed;
  return false;
}

bool CLSInternalReport::needsToBeSubmitted(os::ErrorPtr* error) const {
  return checkExistenceOfAtLeastOnceFileInArray(submittableFilenames(), error);
}

bool CLSInternalReport::holdsRecords(os::ErrorPtr* error) const {
  if (error) *error = nullptr;
  os::ErrorPtr lookError;
  auto held = folder(&lookError);
  std::optional<std::vector<os::OwnEntry>> entries;
  if (held) {
    auto listed = held->list();
    if (listed.isHere())
      entries = std::move(listed).value();
    else
      lookError = listed.error();
  }
  if (!entries) {
    // A listing that failed (too many open files, say) says nothing of the
    // records: only a folder that is gone holds none.
    if (error && failedForNow(lookError)) *error = lookError;
    return false;
  }
  const std::string suffix = ".clsrecord";
  for (const auto& entry : *entries)
    if (entry.isOwnFile() && entry.name[0] != '.' && entry.name.size() > suffix.size() &&
        entry.name.compare(entry.name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  return false;
}

bool CLSInternalReport::isCrash() const {
  return checkExistenceOfAtLeastOnceFileInArray(crashFilenames());
}

void CLSInternalReport::enumerateSymbolicatableFilesInContent(
    const std::function<void(const std::string& path)>& block) const {
  if (!block) return;
  for (const std::string& name : crashFilenames()) block(pathForContentFile(name));
}

std::optional<os::Array> CLSInternalReport::readCLSFileAtPath(const std::string& path) {
  auto sections = CLSFileReadSections(CLSContextLaunchFolder(), path.c_str(), false);
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

const os::Array& CLSInternalReport::metadataSections() {
  if (metadataSections_) return *metadataSections_;
  os::ErrorPtr error;
  auto read = readContentFile("metadata.clsrecord", &error);
  if (!read && failedForNow(error)) {
    // Not kept: the record is there to be read at the next use.
    metadataError_ = error;
    return noSections_;
  }
  metadataError_ = nullptr;
  metadataSections_ = read ? std::move(*read) : os::Array();
  return *metadataSections_;
}

std::optional<std::string> CLSInternalReport::metadataString(size_t section, const char* object,
                                                             const char* key) {
  const os::Array& sections = metadataSections();
  if (section >= sections.size()) return std::nullopt;
  if (const std::string* s = sections[section][object][key].getString()) return *s;
  return std::nullopt;
}

std::optional<std::string> CLSInternalReport::APIKey() {
  return metadataString(0, "identity", "api_key");
}
std::optional<std::string> CLSInternalReport::bundleVersion() {
  return metadataString(2, "application", "build_version");
}
std::optional<std::string> CLSInternalReport::bundleShortVersionString() {
  return metadataString(2, "application", "display_version");
}
std::optional<std::string> CLSInternalReport::OSVersion() {
  return metadataString(1, "host", "os_display_version");
}
std::optional<std::string> CLSInternalReport::OSBuildVersion() {
  return metadataString(1, "host", "os_build_version");
}

std::optional<os::Date> CLSInternalReport::dateCreated() {
  const os::Array& sections = metadataSections();
  if (sections.empty()) return std::nullopt;
  return dateFromSeconds(sections[0]["identity"]["started_at"]);
}

std::optional<os::Date> CLSInternalReport::timeFromCrashContentFile(
    const std::string& name, const std::string& sectionName) const {
  // Only the first line, where the crash writes its time: a start that
  // asks for it reads no more of the record, whatever its size.
  auto held = folder();
  if (!held) return std::nullopt;
  auto file = held->openFile(name, os::OwnFile::Access::Read);
  if (!file.isHere()) return std::nullopt;
  auto first = CLSFileReadFirstSection(*file);
  if (!first) return std::nullopt;
  return dateFromSeconds((*first)[sectionName]["time"]);
}

std::optional<os::Date> CLSInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  if (auto date = timeFromCrashContentFile("mach_exception.clsrecord", "mach_exception")) {
    return date;
  }
  return timeFromCrashContentFile("signal.clsrecord", "signal");
}
