// CLSProcessReportOperation: the symbolication of one report at a later
// launch. It loads the report's binary images, then for each crash file with
// threads writes "<crash file>.symbolicated": every frame resolved,
// demangled and serialized, one operation after the other on the calling
// thread. A report whose images cannot be read is left unsymbolicated;
// nothing here changes or deletes the crash files.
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
  // False when the file has no threads.
  bool symbolicateFile(const std::string& path, const std::shared_ptr<CLSSymbolResolver>& resolver);

  const std::shared_ptr<CLSInternalReport>& report() const { return report_; }
  const std::shared_ptr<CLSSymbolResolver>& symbolResolver() const { return symbolResolver_; }

 private:
  std::shared_ptr<CLSInternalReport> report_;
  std::shared_ptr<CLSSymbolResolver> symbolResolver_;
};
