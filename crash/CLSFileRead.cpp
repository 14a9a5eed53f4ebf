// The reading half of CLSFile: record files back into dictionaries, for the
// report processing after the crash (never at crash time).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSRecordFolder.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

namespace {

// Calls `line(text, number, complete)` for each non-empty line of a record
// (`complete`: it ends with a line feed).
template <typename Line>
void forEachRecordLine(std::string_view text, Line line) {
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool complete = end != std::string_view::npos;
    if (!complete) end = text.size();
    ++number;
    if (end > start) line(text.substr(start, end - start), number, complete);
    start = end + 1;
  }
}

// A record's line is one JSON object; anything else is damage.
os::Value parseRecordLine(std::string_view line) {
  os::Value parsed = os::JSON::parse(line);
  return parsed.isDictionary() ? parsed : os::Value();
}

}  // namespace

bool CLSFileReadFailedForNow(const os::ErrorPtr& error) {
  // Neither nothing there nor something not the reporter's own: the open or
  // the read itself failed.
  return os::Found<os::Data>::of(std::nullopt, error).hasFailed();
}

std::optional<os::Array> CLSFileReadSections(
    const CLSLaunchFolder* launch, const char* path, bool removeOnFailure,
    const std::function<os::Value(const os::Value&)>& transform, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  if (reinterpret_cast<uintptr_t>(path) < 4096) {
    CLS_LOG_ERROR("Error: input path is invalid\n");
    if (error) *error = os::makeError("NSCocoaErrorDomain", 256);
    return std::nullopt;
  }
  os::ErrorPtr readError;
  // A record of the live launch is read through its folder held open, any
  // other through its folder entered from the container's root.
  const CLSRecordFolder folder(launch, path);
  if (!folder) {
    // A folder on the way is not one of the app's own (a link, a file) or
    // cannot be entered: the record is not reached, so nothing there is
    // moved or removed.
    const int reason = errno;
    readError = folder.error();
    if (reason != ENOENT)
      CLSConsoleLog(
          "[Dozedudezar:Crash] The record " + std::string(path) + " cannot be reached: " +
          (readError ? readError->localizedDescription() : std::string(strerror(reason))));
    CLS_LOG_WARN("Unable to read file %s\n", path);
    if (error) *error = readError;
    return std::nullopt;
  }
  std::optional<os::Data> bytes;
  if (auto file = os::OwnFile::openAt(folder.fd(), folder.name(), os::OwnFile::Access::Read, path);
      file.isHere())
    bytes = file->readAll(kCLSFileReadLimit, &readError);
  else
    readError = file.error();
  if (!bytes) {
    const std::string kind = CLSFileNotRegularKind(readError);
    if (!kind.empty()) {
      // Not the reporter's own (a link, a FIFO, a file another name shares
      // as a hard link): nothing of it is read. Where the reporter writes
      // its own record next (`removeOnFailure`), it moves aside whole,
      // with its links; elsewhere it is left.
      std::string done = "it is not read and is left as it is";
      if (removeOnFailure) {
        os::ErrorPtr moveError;
        const std::optional<std::string> aside =
            os::moveAsideAt(folder.fd(), folder.name(), path, &moveError);
        done = aside ? "it is not read and is moved aside, as it is, to " + *aside
                     : "it is not read, cannot be moved aside (" +
                           (moveError ? moveError->localizedDescription()
                                      : std::string("unknown error")) +
                           ") and is left as it is";
      }
      CLSConsoleLog("[Dozedudezar:Crash] The record " + std::string(path) + " is " +
                    CLSFileNotOwnText(kind) + ": " + done);
    }
    // A record of the reporter's own that could not be opened or read is
    // left as it is: nothing is known of what it holds.
    CLS_LOG_WARN("Unable to read file %s\n", path);
    if (error) *error = readError;
    return std::nullopt;
  }
  return CLSFileSectionsOf(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), transform);
}

os::Array CLSFileSectionsOf(std::string_view text,
                            const std::function<os::Value(const os::Value&)>& transform) {
  os::Array sections;
  forEachRecordLine(text, [&](std::string_view line, size_t, bool) {
    os::Value parsed = parseRecordLine(line);
    if (parsed.isNull()) return;
    if (transform) {
      parsed = transform(parsed);
      if (parsed.isNull()) return;
    }
    sections.push_back(std::move(parsed));
  });
  return sections;
}

std::optional<os::Value> CLSFileReadFirstSection(const std::string& path, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  auto file = os::OwnFile::open(path, os::OwnFile::Access::Read);
  file.passError(error);
  if (!file.isHere()) return std::nullopt;
  return CLSFileReadFirstSection(*file, error);
}

std::optional<os::Value> CLSFileReadFirstSection(const os::OwnFile& opened, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  const os::OwnFile* file = &opened;
  const std::string& path = opened.path();
  // A first section is one short line: what lies past it is never read.
  constexpr size_t kFirstLineLimit = 64 * 1024;
  std::string head(kFirstLineLimit, '\0');
  size_t used = 0;
  while (used < head.size()) {
    const ssize_t n =
        ::pread(file->fd(), head.data() + used, head.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int reason = errno;
      if (error)
        *error = os::makeError("NSCocoaErrorDomain", 256,
                               os::Dictionary{{os::kFilePathErrorKey, os::Value(path)},
                                              {os::kPOSIXErrorCodeKey, os::Value(int64_t{reason})},
                                              {os::kLocalizedDescriptionKey,
                                               os::Value("Could not read \u201c" + path +
                                                         "\u201d: " + std::strerror(reason))}});
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (head.find('\n', used - static_cast<size_t>(n)) != std::string::npos) break;
  }
  head.resize(used);
  const size_t end = head.find('\n');
  os::Value parsed = parseRecordLine(std::string_view(head).substr(0, end));
  if (parsed.isNull()) return std::nullopt;
  return parsed;
}

std::string CLSFileNotOwnText(const std::string& kind) {
  // "a file of N bytes, more than M" says it all.
  if (kind.rfind("a file of ", 0) == 0) return kind;
  if (kind.rfind("a file with ", 0) == 0) return kind + ", not a regular file of the report's own";
  return kind + ", not a regular file";
}

std::string CLSFileNotRegularKind(const os::ErrorPtr& error) {
  if (!error) return "";
  auto it = error->userInfo.find(os::kFileKindErrorKey);
  if (it == error->userInfo.end()) return "";
  const std::string* kind = it->second.getString();
  return kind ? *kind : "";
}

std::vector<std::string> CLSFileCrashSections(std::string_view name, bool required) {
  // What the crash handler writes after a crash record's own section; the
  // process figures go only when they could be read.
  auto crash = [&](const char* first) {
    std::vector<std::string> sections = {first, "threads", "runtime", "dispatch_queue_names",
                                         "thread_names"};
    if (!required) sections.push_back("process_stats");
    sections.push_back("storage");
    return sections;
  };
  if (name == "signal.clsrecord") return crash("signal");
  if (name == "mach_exception.clsrecord") return crash("mach_exception");
  if (name == "exception.clsrecord") return crash("exception");
  if (name == "metadata.clsrecord") {
    // The executable's section goes when its image could be looked at.
    std::vector<std::string> sections = {"identity", "host", "application"};
    if (!required) sections.push_back("executable");
    return sections;
  }
  // Every image loaded at the start is written as the record begins.
  if (name == "binary_images.clsrecord") return {"load"};
  return {};
}

namespace {

constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// A record's bytes as the line checker takes them: one piece in hand at a
// time, the next asked for only when this one is used up.
class RecordBytes {
 public:
  // Answers the next piece; false when there is none (the end, or a stop).
  using Next = std::function<bool(const char** data, size_t* size)>;
  explicit RecordBytes(Next next) : next_(std::move(next)) {}

  bool atEnd() { return at_ == end_ && !fetch(); }
  bool atLineEnd() { return atEnd() || *at_ == '\n'; }
  const char& current() const { return *at_; }
  void advance() { ++at_; }
  // The digits from here, up to the end of the piece in hand; passed over.
  std::string_view digitRun() {
    const char* start = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return std::string_view(start, static_cast<size_t>(at_ - start));
  }
  // The bytes from here that a JSON string holds as they are (printable
  // ASCII but the quote and the backslash), up to the end of the piece in
  // hand; passed over.
  std::string_view plainRun() {
    const char* start = at_;
    while (at_ != end_ && kPlain[static_cast<unsigned char>(*at_)]) ++at_;
    return std::string_view(start, static_cast<size_t>(at_ - start));
  }
  // Past the rest of the line, up to its line feed (not taken); answers
  // how many bytes were passed.
  size_t skipLine() {
    size_t passed = 0;
    while (!atEnd()) {
      const void* feed = std::memchr(at_, '\n', static_cast<size_t>(end_ - at_));
      const char* stop = feed ? static_cast<const char*>(feed) : end_;
      passed += static_cast<size_t>(stop - at_);
      at_ = stop;
      if (feed) break;
    }
    return passed;
  }
  // Where in the record the next byte is.
  uint64_t offset() const { return taken_ - static_cast<uint64_t>(end_ - at_); }

 private:
  bool fetch() {
    while (!finished_) {
      const char* data = nullptr;
      size_t size = 0;
      if (!next_(&data, &size)) {
        finished_ = true;
        break;
      }
      if (size == 0) continue;
      at_ = data;
      end_ = data + size;
      taken_ += size;
      return true;
    }
    return false;
  }

  Next next_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  uint64_t taken_ = 0;
  bool finished_ = false;
};

// Tells whether a line reads as one JSON object the way parseRecordLine
// reads it (os::JSON's rules: strict JSON, well-formed UTF-8 and escapes,
// no number beyond a double's range, at most 512 levels, a byte order mark
// allowed at the start), and gathers its own keys, without building its
// value: a record's line is read as it passes, whatever its length.
class LineShape {
 public:
  static constexpr size_t kMaxDepth = 512;

  // Reads the line in hand up to its end (or the first byte that does not
  // fit); when it is an object its own keys go to `keys` (keys(), or none).
  bool read(RecordBytes& bytes, std::vector<std::string>* keys) {
    bytes_ = &bytes;
    keys_.clear();
    if (peek() == 0xEF) {
      skip();
      if (peek() != 0xBB) return false;
      skip();
      if (peek() != 0xBF) return false;
      skip();
    }
    space();
    if (peek() != '{' || !object(0, keys)) return false;
    space();
    // os::JSON's reader takes a NUL where a token starts for the end of
    // the text: what follows one after the object is not looked at.
    return peek() == kEnd || peek() == 0;
  }
  std::vector<std::string>& keys() { return keys_; }

 private:
  static constexpr int kEnd = -1;

  int peek() { return bytes_->atLineEnd() ? kEnd : static_cast<unsigned char>(bytes_->current()); }
  void skip() { bytes_->advance(); }
  bool take(int c) {
    if (peek() != c) return false;
    skip();
    return true;
  }
  void space() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\r'; c = peek()) skip();
  }

  bool value(size_t depth) {
    switch (peek()) {
      case '{':
        return object(depth, nullptr);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(size_t depth, std::vector<std::string>* keys) {
    if (depth >= kMaxDepth) return false;
    skip();
    space();
    if (take('}')) return true;
    std::string key;
    for (;;) {
      if (peek() != '"' || !string(keys ? &key : nullptr)) return false;
      if (keys) keys->push_back(std::move(key));
      key.clear();
      space();
      if (!take(':')) return false;
      space();
      if (!value(depth + 1)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool array(size_t depth) {
    if (depth >= kMaxDepth) return false;
    skip();
    space();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth + 1)) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool word(const char* text) {
    for (; *text; ++text)
      if (!take(static_cast<unsigned char>(*text))) return false;
    return true;
  }

  static int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // The four hex digits after "\u"; -1 when they are not.
  int codeUnit() {
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(peek());
      if (digit < 0) return -1;
      skip();
      unit = unit * 16 + digit;
    }
    return unit;
  }
  static void appendUTF8(std::string& out, uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  bool escape(std::string* out) {
    const int c = peek();
    skip();
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = static_cast<char>(c);
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        const int first = codeUnit();
        if (first < 0) return false;
        uint32_t code = static_cast<uint32_t>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (!take('\\') || !take('u')) return false;
          const int second = codeUnit();
          if (second < 0xDC00 || second > 0xDFFF) return false;
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(second) - 0xDC00);
        } else if (first >= 0xDC00 && first <= 0xDFFF) {
          return false;
        }
        if (out) appendUTF8(*out, code);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }
  // The continuation bytes of a UTF-8 sequence led by `lead`, within the
  // ranges that make it well formed (no overlong form, no surrogate, at
  // most U+10FFFF).
  bool sequence(int lead, std::string* out) {
    int count;
    int low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      count = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      count = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      const int c = peek();
      if (c < low || c > high) return false;
      if (out) *out += static_cast<char>(c);
      skip();
      low = 0x80;
      high = 0xBF;
    }
    return true;
  }
  bool string(std::string* out) {
    skip();
    for (;;) {
      // Plain characters pass in runs, within the piece in hand.
      const std::string_view run = bytes_->plainRun();
      if (out) out->append(run);
      const int c = peek();
      if (c == kEnd || c < 0x20) return false;
      if (c == '"') {
        skip();
        return true;
      }
      if (c == '\\') {
        skip();
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) continue;  // a run broken only by the piece's end
      if (out) *out += static_cast<char>(c);
      skip();
      if (!sequence(c, out)) return false;
    }
  }

  static bool isDigit(int c) { return c >= '0' && c <= '9'; }
  // The digits from here (at least one), kept in number_.
  bool digits() {
    if (!isDigit(peek())) return false;
    do number_.append(bytes_->digitRun());
    while (isDigit(peek()));
    return true;
  }
  bool number() {
    number_.clear();
    if (take('-')) number_ += '-';
    if (peek() == '0') {
      number_ += '0';
      skip();
    } else if (!digits()) {
      return false;
    }
    bool exact = number_.size() <= 18;
    if (take('.')) {
      exact = false;
      number_ += '.';
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      exact = false;
      number_ += 'e';
      skip();
      if (peek() == '+' || peek() == '-') {
        number_ += static_cast<char>(peek());
        skip();
      }
      if (!digits()) return false;
    }
    if (exact) return true;
    // Beyond 64 bits or with a fraction it is a double: one out of a
    // double's range does not read.
    return std::isfinite(std::strtod(number_.c_str(), nullptr));
  }

  RecordBytes* bytes_ = nullptr;
  std::vector<std::string> keys_;
  std::string number_;
};

// The damage of a record handed over in pieces; see CLSFileCheckRecord.
CLSFileRecordDamage checkRecordPieces(const RecordBytes::Next& next, std::string_view name) {
  CLSFileRecordDamage damage;
  // Only whether each section a crash writes is there is kept, not every
  // key that passes.
  const std::vector<std::string> sections = CLSFileCrashSections(name, false);
  std::vector<bool> present(sections.size(), false);
  RecordBytes bytes(next);
  LineShape shape;
  size_t number = 0;
  while (!bytes.atEnd()) {
    ++number;
    if (bytes.current() == '\n') {
      bytes.advance();
      continue;
    }
    const uint64_t start = bytes.offset();
    ++damage.lines;
    const bool readable = shape.read(bytes, sections.empty() ? nullptr : &shape.keys());
    // What the reader left of the line (after an error) is passed over.
    bytes.skipLine();
    const uint64_t length = bytes.offset() - start;
    const bool complete = !bytes.atEnd();
    if (complete) bytes.advance();
    if (readable) {
      for (const std::string& key : shape.keys())
        for (size_t i = 0; i < sections.size(); ++i)
          if (sections[i] == key) present[i] = true;
      continue;
    }
    ++damage.unreadable;
    if (damage.firstUnreadable == 0) damage.firstUnreadable = number;
    if (!complete) {
      damage.cutLastLine = true;
      damage.cutLength = static_cast<size_t>(length);
    }
  }
  std::vector<std::string> absent;
  for (size_t i = 0; i < sections.size(); ++i)
    if (!present[i]) absent.push_back(sections[i]);
  // Named only when one of those a crash always writes is among them.
  for (const std::string& required : CLSFileCrashSections(name, true)) {
    if (std::find(absent.begin(), absent.end(), required) != absent.end()) {
      damage.missingSections = std::move(absent);
      break;
    }
  }
  return damage;
}

}  // namespace

CLSFileRecordDamage CLSFileCheckRecord(std::string_view text, std::string_view name) {
  bool given = false;
  return checkRecordPieces(
      [&](const char** data, size_t* size) {
        if (given) return false;
        given = true;
        *data = text.data();
        *size = text.size();
        return true;
      },
      name);
}

bool CLSFileStreamRecord(const os::OwnFile& file, uint64_t maxBytes,
                         const std::function<bool(const uint8_t*, size_t)>& piece,
                         CLSFileRecordDamage* damage, std::string_view name, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  const std::string& path = file.path();
  std::vector<uint8_t> buffer(kCLSFileStreamPiece);
  uint64_t total = 0;
  bool failed = false;
  // Reads the next piece and hands it on before anything else looks at it.
  auto next = [&](const char** data, size_t* size) {
    if (failed) return false;
    ssize_t n;
    do {
      n = ::pread(file.fd(), buffer.data(), buffer.size(), static_cast<off_t>(total));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int reason = errno;
      failed = true;
      if (error)
        *error = os::makeError("NSCocoaErrorDomain", 256,
                               os::Dictionary{{os::kFilePathErrorKey, os::Value(path)},
                                              {os::kPOSIXErrorCodeKey, os::Value(int64_t{reason})},
                                              {os::kLocalizedDescriptionKey,
                                               os::Value("Could not read \u201c" + path +
                                                         "\u201d: " + std::strerror(reason))}});
      return false;
    }
    if (n == 0) return false;
    total += static_cast<uint64_t>(n);
    // It may grow while it is read: what lies past the bound is not ours.
    if (total > maxBytes) {
      failed = true;
      if (error)
        *error = os::makeError(
            "NSCocoaErrorDomain", 256,
            os::Dictionary{{os::kFilePathErrorKey, os::Value(path)},
                           {os::kPOSIXErrorCodeKey, os::Value(int64_t{EFBIG})},
                           {os::kLocalizedDescriptionKey,
                            os::Value("Could not read \u201c" + path + "\u201d: it grew past " +
                                      std::to_string(maxBytes) + " bytes while it was read")}});
      return false;
    }
    if (!piece(buffer.data(), static_cast<size_t>(n))) {
      failed = true;
      return false;
    }
    *data = reinterpret_cast<const char*>(buffer.data());
    *size = static_cast<size_t>(n);
    return true;
  };
  if (damage) {
    *damage = checkRecordPieces(next, name);
  } else {
    const char* data;
    size_t size;
    while (next(&data, &size)) {
    }
  }
  return !failed;
}

std::optional<os::Value> CLSFileReadSectionWith(const os::OwnFile& file, std::string_view key,
                                                uint64_t maxBytes, os::ErrorPtr* error) {
  std::optional<os::Value> found;
  std::string line;
  // Each line is gathered and read in turn; the lines after the one sought
  // are never read.
  auto take = [&](std::string_view text) {
    os::Value parsed = parseRecordLine(text);
    if (parsed.isDictionary() && parsed.find(key)) found = std::move(parsed);
  };
  const bool read = CLSFileStreamRecord(
      file, maxBytes,
      [&](const uint8_t* bytes, size_t size) {
        std::string_view piece(reinterpret_cast<const char*>(bytes), size);
        while (!found && !piece.empty()) {
          const size_t feed = piece.find('\n');
          line.append(piece.substr(0, feed));
          if (feed == std::string_view::npos) break;
          piece.remove_prefix(feed + 1);
          if (!line.empty()) take(line);
          line.clear();
        }
        return !found;
      },
      nullptr, {}, error);
  if (!found && read && !line.empty()) take(line);
  if (found && error) *error = nullptr;
  return found;
}

namespace {

// "a", "a and b", "a, b and c".
std::string listOf(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string describeUnreadable(const CLSFileRecordDamage& damage) {
  if (damage.unreadable == 0) return "";
  const std::string cut =
      "breaks off after " + std::to_string(damage.cutLength) + " bytes without a line feed";
  if (damage.unreadable == damage.lines) {
    std::string text = "nothing in it reads as a record section (" + std::to_string(damage.lines) +
                       (damage.lines == 1 ? " line" : " lines");
    if (damage.cutLastLine) text += damage.lines == 1 ? ", which " + cut : "; the last " + cut;
    return text + ")";
  }
  std::string text;
  const size_t whole = damage.unreadable - (damage.cutLastLine ? 1 : 0);
  if (whole > 0) {
    text = std::to_string(whole) + " of its " + std::to_string(damage.lines) + " lines " +
           (whole == 1 ? "does" : "do") + " not read as a record section (line " +
           std::to_string(damage.firstUnreadable) + (whole == 1 ? ")" : " first)");
  }
  if (damage.cutLastLine) {
    if (!text.empty()) text += "; ";
    text += "it is cut short: its last line " + cut;
  }
  return text;
}

}  // namespace

std::string CLSFileDescribeDamage(const CLSFileRecordDamage& damage) {
  std::string text = describeUnreadable(damage);
  // Where nothing reads, every section is missing: that says it already.
  if (damage.missingSections.empty() || (damage.lines > 0 && damage.unreadable == damage.lines))
    return text;
  if (!text.empty()) text += "; ";
  const size_t count = damage.missingSections.size();
  return text + "it lacks the " + (count == 1 ? "section " : "sections ") +
         listOf(damage.missingSections) + " that a crash writes into it";
}

std::string CLSFileHexDecodeString(const char* hex) {
  if (!hex) return {};
  size_t length = strlen(hex);
  std::string bytes;
  bytes.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint8_t high = CLSHexDigitValue(hex[i]), low = CLSHexDigitValue(hex[i + 1]);
    if (high > 15 || low > 15) break;
    uint8_t byte = static_cast<uint8_t>(high * 16 + low);
    if (byte == 0) break;  // read as a NUL-terminated string
    bytes += static_cast<char>(byte);
  }
  return bytes;
}
