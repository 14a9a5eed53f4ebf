// Fuzzes the crash reporter's readers of a report written at crash time and
// read at a later launch: the record files of one report folder, read for
// the report's metadata and dates, then symbolicated (binary images, the
// crash files' threads) as the next launch does, each checked for damage,
// and packaged for upload.
//
// Input: the files' contents one after the other, separated by NUL bytes,
// in the order of kFiles below (missing ones are absent).
//
// Checks: nothing a report folder holds crashes the reader; the damage check
// counts no more unreadable lines than lines, says something exactly when a
// line does not read or a section is missing, and names as missing only
// sections a crash writes into a record of that kind; a report folder of
// regular files always makes a package.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSProcessReportOperation.h"
#include "crash/CLSSymbolResolver.h"
#include "fuzz/FuzzTarget.h"
#include "os/foundation/FileManager.h"

namespace fuzz_crash_record {

constexpr const char* kFiles[] = {"metadata.clsrecord", "binary_images.clsrecord",
                                  "exception.clsrecord", "mach_exception.clsrecord",
                                  "signal.clsrecord"};

// The crash reporter's folders, made once per process.
const std::shared_ptr<CLSFileManager>& fileManager() {
  static const auto* manager = [] {
    auto* m = new std::shared_ptr<CLSFileManager>(std::make_shared<CLSFileManager>(
        os::FileManager::join(morvi_fuzz::workFolder(), "crash-root")));
    if (!(*m)->prepareForNewLaunch()) {
      std::fprintf(stderr, "crash_record: the crash reporter's folders cannot be made\n");
      std::abort();
    }
    return m;
  }();
  return *manager;
}

}  // namespace fuzz_crash_record

MORVI_FUZZ_TARGET(crash_record) {
  using fuzz_crash_record::kFiles;
  const std::string folder = os::FileManager::join(morvi_fuzz::workFolder(), "report");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  std::string_view input = morvi_fuzz::text(data, size);
  bool more = true;
  for (const char* name : kFiles) {
    if (!more) break;
    size_t end = input.find('\0');
    const std::string_view record = input.substr(0, end);
    std::ofstream(os::FileManager::join(folder, name), std::ios::binary) << record;
    const CLSFileRecordDamage damage = CLSFileCheckRecord(record, name);
    if (damage.unreadable > damage.lines) std::abort();
    const bool wrong = damage.unreadable > 0 || !damage.missingSections.empty();
    if (CLSFileDescribeDamage(damage).empty() == wrong) std::abort();
    // A missing section is one the crash writes into a record of this kind.
    const std::vector<std::string> written = CLSFileCrashSections(name, false);
    for (const std::string& section : damage.missingSections)
      if (std::find(written.begin(), written.end(), section) == written.end()) std::abort();
    if (end == std::string_view::npos) {
      more = false;
    } else {
      input = input.substr(end + 1);
    }
  }
  auto report = CLSInternalReport::initWithPath(folder);
  if (report) {
    (void)report->APIKey();
    (void)report->bundleVersion();
    (void)report->bundleShortVersionString();
    (void)report->OSVersion();
    (void)report->OSBuildVersion();
    (void)report->dateCreated();
    (void)report->crashedOnDate();
    (void)report->needsToBeSubmitted();
    CLSProcessReportOperation process(report, std::make_shared<CLSSymbolResolver>());
    process.main();
    CLSPackageReportOperation package(report, fuzz_crash_record::fileManager());
    package.start();
    if (!package.finalPath()) {
      std::fprintf(stderr, "crash_record: no package: %s\n", package.failureReason().c_str());
      std::abort();
    }
    std::filesystem::remove(*package.finalPath(), ec);
  }
  std::filesystem::remove_all(folder, ec);
  return 0;
}
