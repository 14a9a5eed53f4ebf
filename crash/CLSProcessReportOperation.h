// CLSProcessReportOperation: the symbolication of one report at a later
// launch. It loads the report's binary images, then for each crash file with
// threads writes "<crash file>.symbolicated": every frame resolved,
// demangled and serialized, one operation after the other on the calling
// thread. A report whose images cannot be read is left unsymbolicated;
// nothing here changes or deletes the crash files. Where a record could not
// be read, or the symbolicated record written, for a reason that passes
// (too many open files, no memory, an I/O error), failedForNow() says so:
// the report is then not packaged by this launch. Every file is reached
// through the report's folder held open (CLSInternalReport::folder()), so
// the folder's path swapped for a link meanwhile leads nowhere else.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/CLSInternalReport.h"
#include "crash/CLSStackFrame.h"
#include "crash/CLSSymbolResolver.h"
#include "os/dispatch/Operation.h"

class CLSProcessReportOperation : public os::dispatch::Operation {
 public:
  CLSProcessReportOperation(std::shared_ptr<CLSInternalReport> report,
                            std::shared_ptr<CLSSymbolResolver> resolver)
      : report_(std::move(report)), symbolResolver_(std::move(resolver)) {}

  void main() override;
  std::string binaryImagePath() const;
  // The thread array of a crash record file (its first "threads" section),
  // or none.
  static std::shared_ptr<CLSThreadArray> threadArrayFromFile(const std::string& path);
  // The same, of a record's sections.
  static std::shared_ptr<CLSThreadArray> threadArrayFromSections(const os::Array& sections);
  // False when the file has no threads.
  bool symbolicateFile(const std::string& path, const std::shared_ptr<CLSSymbolResolver>& resolver);
  // The crash record `name` of the report's folder, written beside it
  // there; false when it has no threads.
  bool symbolicateContentFile(const std::shared_ptr<os::HeldFolder>& folder,
                              const std::string& name,
                              const std::shared_ptr<CLSSymbolResolver>& resolver);

  // The first failure that passes (its text names the file and the
  // system's reason); null when the symbolication had all it needed.
  const os::ErrorPtr& failedForNow() const { return failedForNow_; }

  const std::shared_ptr<CLSInternalReport>& report() const { return report_; }
  const std::shared_ptr<CLSSymbolResolver>& symbolResolver() const { return symbolResolver_; }

 private:
  std::shared_ptr<CLSInternalReport> report_;
  std::shared_ptr<CLSSymbolResolver> symbolResolver_;
  os::ErrorPtr failedForNow_;
  // Keeps `error` as failedForNow() when it passes and none was kept.
  void noteFailure(const os::ErrorPtr& error);
};
