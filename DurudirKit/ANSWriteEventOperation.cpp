#include "DurudirKit/ANSWriteEventOperation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "DurudirKit/ANSFileUtils.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

namespace {
void logWrite(const std::string& text) {
  ANSLogger::sharedLogger()->logWithLabel("WriteOperation", text);
}

uint64_t millisecondsOf(os::Date date) {
  const double ms = date.secondsSince1970 * 1000.0;
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

uint64_t wholeSecondsOf(os::Date date) {
  const double s = date.secondsSince1970;
  if (!(s > 0)) return 0;
  return static_cast<uint64_t>(s);
}
}  // namespace

ANSWriteEventOperation::ANSWriteEventOperation(ANSEventPtr event,
                                               const ANSMetadataProviding& metadata,
                                               std::string logFileUrl,
                                               std::shared_ptr<ANSFileWriter> writer,
                                               int directoryFd)
    : event_(std::move(event)),
      logFileUrl_(std::move(logFileUrl)),
      writer_(writer ? std::move(writer) : ANSFileWriter::standard()),
      directoryFd_(logFileUrl_.find('/') == std::string::npos ? -1 : directoryFd),
      metadata_(&metadata) {
  if (event_) formattedEvent_ = generateFormattedLogLineWithEvent(*event_);
}

const std::optional<std::string>& ANSWriteEventOperation::formattedMetadata() const {
  // Only a write that creates its file needs the metadata line; it is made
  // on first use, from the event's time, as it would have been at creation.
  if (!metadataFormatted_ && event_) {
    formattedMetadata_ = generateFormattedLogLineWithMetdata(*metadata_, event_->timestamp());
    metadataFormatted_ = true;
  }
  return formattedMetadata_;
}

std::optional<std::string> ANSWriteEventOperation::logLineWithTimestamp(
    os::Date timestamp, const std::string& eventName,
    const std::optional<os::Dictionary>& payload) {
  if (!payload) return std::nullopt;
  return formatLine(timestamp, eventName,
                    [&](std::string& out) { return os::JSON::append(out, os::Value(*payload)); });
}

std::optional<std::string> ANSWriteEventOperation::generateFormattedLogLineWithEvent(
    const ANSEvent& event) {
  return formatLine(event.timestamp(), event.name(),
                    [&](std::string& out) { return event.appendPayloadJSON(out); });
}

std::optional<std::string> ANSWriteEventOperation::formatLine(
    os::Date timestamp, const std::string& eventName,
    const std::function<bool(std::string&)>& appendPayload) {
  // The payload goes in right after the name; its byte count, known then,
  // is put in before it.
  std::string line;
  line.reserve(256 + eventName.size());
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, millisecondsOf(timestamp)).ptr;
  line.append(digits, end);
  line += '\t';
  line += eventName;
  line += '\t';
  const size_t start = line.size();
  if (!appendPayload(line)) return std::nullopt;
  end = std::to_chars(digits, digits + sizeof digits - 1, line.size() - start).ptr;
  *end++ = '\t';
  line.insert(start, digits, static_cast<size_t>(end - digits));
  return line;
}

std::optional<std::string> ANSWriteEventOperation::generateFormattedLogLineWithMetdata(
    const ANSMetadataProviding& metadata, os::Date timestamp) {
  return logLineWithTimestamp(
      timestamp, metadata.eventName(),
      metadata.dictionaryRepresentationWithStartTime(wholeSecondsOf(timestamp)));
}

void ANSKeptLog::close() {
  if (fd < 0) return;
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0)
    logWrite("Failed to close file " + path + ", error: " + std::strerror(errno));
}

void ANSWriteEventOperation::main() {
  success_ = false;
  if (event_ && !formattedEvent_) {
    // Said, never dropped silently: its text is not valid UTF-8, say.
    ANSLogger::systemLog("[Durudir] Dropping an event that cannot be written: " +
                         event_->description());
    return;
  }
  // Opening without creating first tells whether the file was there, in one
  // call for the common case. Within the directory held open when given
  // (one name to look up), within the folder its path names when there is
  // none or that directory is no longer there (gone or replaced: the path
  // finds the one there now).
  const size_t slash = logFileUrl_.rfind('/');
  std::string name = logFileUrl_.substr(slash + 1);
  std::optional<os::HeldFolder> folder;
  bool byPath = false;
  // The directory held open when given, else (or once it is gone) the
  // folder the path names.
  const auto holdFolder = [&]() -> bool {
    if (!byPath && directoryFd_ >= 0) {
      folder = os::HeldFolder::adopt(directoryFd_, slash == 0 ? "/" : logFileUrl_.substr(0, slash));
      if (folder) return true;
    }
    byPath = true;
    auto held = os::HeldFolder::openHolding(logFileUrl_, &name);
    if (!held.isHere()) {
      folder.reset();
      ANSFileUtils::logFileFailure("Dropping an event: cannot open the folder of", logFileUrl_,
                                   held.error());
      return false;
    }
    folder = std::move(held).value();
    return true;
  };
  bool existed = true;
  bool movedAside = false;
  int fd = -1;
  if (kept_ && kept_->fd >= 0) {
    // The log kept open from the last write, checked as a newly opened one
    // is: removed meanwhile (no link left) or linked again, it is let go and
    // the name is looked at anew.
    struct stat st {};
    if (kept_->path == logFileUrl_ && ::fstat(kept_->fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_nlink == 1) {
      fd = kept_->fd;
      kept_->fd = -1;
    } else {
      kept_->close();
    }
  }
  if (fd < 0 && !holdFolder()) return;
  // Never through a link, never waiting on a FIFO; what was opened is
  // checked through its descriptor before a byte goes in (the name is ours
  // to make: what stands there otherwise is moved aside, once).
  std::optional<os::OwnFile> file;
  while (fd < 0) {
    auto opened = folder->openFile(name, os::OwnFile::Access::ReadWrite);
    if (opened.isHere()) {
      file = std::move(opened).value();
      break;
    }
    os::ErrorPtr error = opened.error();
    if (!opened.isAbsent()) {
      if (movedAside) {
        ANSFileUtils::logFileFailure("Dropping an event: cannot open", logFileUrl_, error);
        return;
      }
      if (!moveAsideOddEntry(*folder, name, error)) return;
      movedAside = true;
      continue;
    }
    file = folder->createFile(name, &error, 0644);
    if (file) {
      existed = false;
      break;
    }
    if (os::posixCode(error) == EEXIST) continue;
    if (os::posixCode(error) != ENOENT || byPath) {
      ANSFileUtils::logFileFailure("Dropping an event: cannot make", logFileUrl_, error);
      return;
    }
    byPath = true;
    if (!holdFolder()) return;
  }
  if (file) {
    // Every write goes at the end, where the file's one writer left it.
    const int flags = ::fcntl(file->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file->fd(), F_SETFL, flags | O_APPEND) != 0) {
      logWrite("Failed to open " + logFileUrl_ + " for appending: " + std::strerror(errno));
      if (!existed) folder->removeOwnFile(name, os::NotOursThere::Leave);
      return;
    }
    fd = file->release();
  }
  success_ = writeDataToDescriptor(fd, existed);
  if (success_) {
    bytesAppended_ = (existed ? 0 : formattedMetadata_->size() + 1) + formattedEvent_->size() + 1;
  } else if (!existed) {
    folder->removeOwnFile(name, os::NotOursThere::Leave);
  } else if (partialBytes_ > 0) {
    // Cut off what this write appended (the file has one writer), so no cut
    // line stays behind.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::ftruncate(fd, end - static_cast<off_t>(partialBytes_)) != 0) {
      logWrite(std::string("Failed to restore file after a failed write, error: ") +
               std::strerror(errno));
    }
  }
  if (success_ && kept_) {
    // Kept for the next write; closed by the keeper (at rotation).
    kept_->path = logFileUrl_;
    kept_->fd = fd;
    return;
  }
  if (::close(fd) != 0) {
    logWrite(std::string("Failed to close file, error: ") + std::strerror(errno));
    success_ = false;
  }
}

bool ANSWriteEventOperation::moveAsideOddEntry(const os::HeldFolder& folder,
                                               const std::string& name,
                                               const os::ErrorPtr& openError) {
  auto kind = folder.kindOf(name);
  if (kind.isAbsent()) return true;  // gone meanwhile: try again
  if (!kind.isHere()) {
    ANSFileUtils::logFileFailure("Failed to open", logFileUrl_, kind.error());
    return false;
  }
  os::ErrorPtr error;
  if (kind->empty() || *kind == os::FileKind::Folder) {
    // A file of ours that could not be opened, or a folder: neither is
    // moved.
    ANSFileUtils::logFileFailure("Dropping an event: cannot open", logFileUrl_, openError);
    return false;
  }
  auto aside = folder.moveAside(name, &error);
  if (!aside) {
    ANSFileUtils::logFileFailure("Not writing to " + logFileUrl_ + " (" + *kind +
                                     ", not a file of the app's own); cannot move",
                                 logFileUrl_, error);
    return false;
  }
  ANSLogger::systemLog("[Durudir:WriteOperation] " + logFileUrl_ + " is " + *kind +
                       ", not a file of the app's own: moved aside to " + *aside +
                       ", a new log is made in its place");
  return true;
}

bool ANSWriteEventOperation::writeDataToDescriptor(int fd, bool preexistingFile) {
  partialBytes_ = 0;
  if (!formattedEvent_) return false;
  if (!preexistingFile) {
    if (!formattedMetadata()) {
      ANSLogger::systemLog("[Durudir] Dropping an event: the metadata line cannot be written: " +
                           (event_ ? event_->description() : std::string()));
      return false;
    }
    if (!appendLogLine(*formattedMetadata_, fd, &partialBytes_)) return false;
  }
  return appendLogLine(*formattedEvent_, fd, &partialBytes_);
}

bool ANSWriteEventOperation::appendLogLine(const std::string& line, int fd, size_t* written) {
  // The line and its newline in one buffer (on the stack when it fits); the
  // byte count runs up to a terminating zero, as a C string's would.
  char stackBuffer[1024];
  std::unique_ptr<char[]> heapBuffer;
  char* data = stackBuffer;
  if (line.size() + 1 > sizeof stackBuffer) {
    heapBuffer = std::make_unique<char[]>(line.size() + 1);
    data = heapBuffer.get();
  }
  std::memcpy(data, line.data(), line.size());
  data[line.size()] = '\n';
  const void* zero = std::memchr(line.data(), '\0', line.size());
  const size_t count =
      zero ? static_cast<size_t>(static_cast<const char*>(zero) - line.data()) : line.size() + 1;
  if (count == 0) {
    logWrite("Error: exited write loop without success");
    return false;
  }
  auto writeOnce = [this, fd, written](const char* buffer, size_t n) -> ssize_t {
    errno = 0;
    const ssize_t result = writer_->write("log", fd, buffer, n);
    if (result < 0) logWrite(std::string("Failed to write: ") + std::strerror(errno));
    if (result > 0 && written) *written += static_cast<size_t>(result);
    return result;
  };
  const char* buffer = data;
  size_t left = count;
  ssize_t result = writeOnce(buffer, left);
  if (result >= 0 && static_cast<size_t>(result) == left) return true;
  for (int call = 1;; ++call) {
    if (result < 0 || static_cast<size_t>(result) > left) {
      logWrite("Error: length doesn't make sense (" + std::to_string(result) + ", " +
               std::to_string(left) + ")");
      return false;
    }
    if (result == 0 || call >= 3) {
      logWrite("Error: exited write loop without success");
      return false;
    }
    buffer += result;
    left -= static_cast<size_t>(result);
    result = writeOnce(buffer, left);
    if (result >= 0 && static_cast<size_t>(result) == left) return true;
  }
}
