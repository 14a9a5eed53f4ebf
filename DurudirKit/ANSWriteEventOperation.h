// ANSWriteEventOperation: appends one event as one line to an event log
// file, preceded by a metadata line when this write creates the file.
//
// Line format, "\n"-terminated, four tab-separated fields: milliseconds
// since 1970 (truncated), the type name, the UTF-8 byte count of field 4,
// the payload as compact JSON.
//
// What a caller may rely on:
//  - The event line is formatted when the operation is made, the metadata
//    line (from the event's time) only when a write needs it; `metadata`
//    must outlive the operation. The file is only touched when it runs;
//    success() tells the outcome.
//  - A write that fails leaves the file as it was before: appended bytes are
//    cut off again, and a file this write created is removed. So a file
//    holds whole lines only and always starts with its metadata line.
//  - An event (or metadata) that cannot be serialised writes nothing.
//  - The bytes go through the writer given (stage "log"; the standard
//    ANSFileWriter when none).
//  - With keepOpenIn(), the file stays open after a write that succeeded,
//    for the next write to the same path; that write checks it through its
//    descriptor before a byte goes in (a regular file with one link), and
//    opens the path anew when the check fails.
//  - The file is reached within the folder that holds it, held open.
//    `directoryFd`, when given, is a descriptor of the directory that holds
//    the file at that path (kept open by the caller while the operation
//    runs): the file is then reached by its name in it, and through the
//    folder its path names once that directory is no longer there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DurudirKit/ANSEvent.h"
#include "DurudirKit/ANSFileWriter.h"
#include "DurudirKit/ANSMetadataProviding.h"
#include "os/dispatch/Operation.h"
#include "os/foundation/OwnFile.h"

// A log a caller keeps open from one write to the next (the controller's
// current log), so that a burst of events does not open and close it once
// an event. Each write still checks it through its descriptor first: a
// regular file with one link, else it is closed and the log opened by its
// name as any other. Not thread-safe: one writer at a time.
struct ANSKeptLog {
  ANSKeptLog() = default;
  ANSKeptLog(const ANSKeptLog&) = delete;
  ANSKeptLog& operator=(const ANSKeptLog&) = delete;
  ~ANSKeptLog() { close(); }
  // Lets the file go; a failed close is said in one line naming the file.
  void close();

  std::string path;
  int fd = -1;
};

class ANSWriteEventOperation : public os::dispatch::Operation {
 public:
  ANSWriteEventOperation(ANSEventPtr event, const ANSMetadataProviding& metadata,
                         std::string logFileUrl, std::shared_ptr<ANSFileWriter> writer = nullptr,
                         int directoryFd = -1);
  // The log stays open in `kept` after a write that succeeded (and a log
  // already open there for this path is written through after its check).
  void keepOpenIn(ANSKeptLog* kept) { kept_ = kept; }
  void main() override;
  bool writeDataToDescriptor(int fd, bool preexistingFile);
  // The log's name in `folder` holds something not of our own (a link, a
  // FIFO, a hard-linked file): moved aside and said in one line. False when
  // it cannot be, or the name holds a file of ours that could not be opened
  // (said with `openError`'s reason).
  bool moveAsideOddEntry(const os::HeldFolder& folder, const std::string& name,
                         const os::ErrorPtr& openError);
  // Adds the bytes it got into the file to *written (when given).
  bool appendLogLine(const std::string& line, int fd, size_t* written = nullptr);
  static std::optional<std::string> generateFormattedLogLineWithEvent(const ANSEvent& event);
  static std::optional<std::string> generateFormattedLogLineWithMetdata(
      const ANSMetadataProviding& metadata, os::Date timestamp);
  static std::optional<std::string> logLineWithTimestamp(
      os::Date timestamp, const std::string& eventName,
      const std::optional<os::Dictionary>& payload);

  const ANSEventPtr& event() const { return event_; }
  const std::string& logFileUrl() const { return logFileUrl_; }
  bool success() const { return success_; }
  // Bytes this operation added to the file (0 when it failed).
  uint64_t bytesAppended() const { return bytesAppended_; }
  const std::optional<std::string>& formattedEvent() const { return formattedEvent_; }
  const std::optional<std::string>& formattedMetadata() const;

 private:
  static std::optional<std::string> formatLine(
      os::Date timestamp, const std::string& eventName,
      const std::function<bool(std::string&)>& appendPayload);
  ANSEventPtr event_;
  std::string logFileUrl_;
  std::shared_ptr<ANSFileWriter> writer_;
  int directoryFd_ = -1;
  bool success_ = false;
  uint64_t bytesAppended_ = 0;
  size_t partialBytes_ = 0;
  std::optional<std::string> formattedEvent_;
  const ANSMetadataProviding* metadata_;
  ANSKeptLog* kept_ = nullptr;
  mutable bool metadataFormatted_ = false;
  mutable std::optional<std::string> formattedMetadata_;
};
