// CLSPackageReportOperation: turns one report directory into one upload
// file, `<prepared>/<boundary>.multipartmime`, a multipart body with the
// fields "api_key" and "report_id" and one gzip-compressed file part per
// file of the report (raw "text/plain" when compression fails).
//
// What a caller may rely on:
//  - The package is written under a hidden name (starting with ".") inside
//    prepared and renamed to its final name only when every write, every
//    read and the close succeeded; otherwise it is removed, finalPath() stays
//    empty and the report directory is untouched, so a later launch can pack
//    it again. Walks of the stages skip hidden names. The hidden file is
//    held (CLSReportClaim) from its creation until it has its final name, so
//    a later start removes it only when its writer died before it finished.
//    Its last bytes are the closing boundary ("--<boundary>--\r\n"),
//    written and synced before the report folder is marked done: a later
//    start that finds the folder done and the package still hidden names
//    the package only when it ends so (CLSFileManager::prepareForNewLaunch).
//  - Files named with a leading ".", with the extension "gz", or empty, or
//    gone since the listing, are left out; one gone is logged to the
//    console with its path and the system's reason. A file of the report's
//    own that is listed but cannot be opened or read for another reason
//    (too many open files, no memory, an I/O error) makes no package:
//    failureReason() names it with the system's reason, and the report is
//    left as it is, to be packaged whole later. So is a report whose
//    metadata cannot be read for such a reason. An empty crash record
//    (exception, Mach exception or signal) is not left out: it is logged
//    to the console and sent as an empty file part, so the report says
//    that its crash was not recorded.
//  - Only regular files with a single link, of at most kCLSFileReadLimit
//    bytes, are read: a symbolic link (never followed), a FIFO (never waited
//    on), a file that another name shares as a hard link, a bigger file
//    (never read), a folder or anything else in a file's place is left out,
//    and one console line names it and says what it is.
//  - A record file (".clsrecord") with lines that do not read (cut short
//    by a full disk or the crash, damaged), or without a section that a
//    crash always writes into a record of its kind (cut short at a line's
//    end), is sent as it is, and one console line names it and says what
//    is wrong with it (the sections it lacks among them).
//  - A failed package leaves its reason (the file and the system's text)
//    in failureReason().
//  - A cancelled operation leaves no package.
//  - Each file is read once, in pieces, and each piece is checked (a
//    record's lines) and compressed into the package as it is read: the
//    memory it takes does not grow with the file, and no compressed copy
//    is written beside it. A file whose read fails after its part began
//    (or that grows past kCLSFileReadLimit meanwhile) makes no package, and
//    failureReason() names it.
//  - The package's writes and the start of each compression go through the
//    file manager (CLSFileManager::writeBytes, beginCompression); a
//    compression that cannot start sends that file raw, as "text/plain".
//  - The report's files are listed and read through its folder held open
//  (CLSInternalReport::folder()), never by their paths: the
//    folder's path swapped for a link while it is packaged leads nowhere
//    else. A report whose folder cannot be opened or listed makes no
//    package (failureReason() says why).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/dispatch/Operation.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

class CLSFileManager;
class CLSInternalReport;
class FABMultipartMimeStreamEncoder;

class CLSPackageReportOperation : public os::dispatch::Operation {
 public:
  CLSPackageReportOperation(std::shared_ptr<CLSInternalReport> report,
                            std::shared_ptr<CLSFileManager> fileManager);

  void main() override;

  std::string reportPath() const;
  std::string destinationDirectory() const;
  std::string packagedPathWithName(const std::string& name) const;
  // Adds the part for the report's file `name`, open as `file`: read from
  // its start, checked (a record) and compressed as it is read. False when
  // the part could not be written whole (failureReason() names a read
  // that failed).
  bool encode(FABMultipartMimeStreamEncoder& encoder, const os::OwnFile& file,
              const std::string& name);

  const std::shared_ptr<CLSInternalReport>& report() const { return report_; }
  const std::shared_ptr<CLSFileManager>& fileManager() const { return fileManager_; }
  const std::optional<std::string>& finalPath() const { return finalPath_; }
  // Why the last run made no package ("" after a success).
  const std::string& failureReason() const { return failure_; }

 private:
  std::shared_ptr<CLSInternalReport> report_;
  std::shared_ptr<CLSFileManager> fileManager_;
  std::optional<std::string> finalPath_;
  std::string failure_;
};
