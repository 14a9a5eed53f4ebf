/*
 * Turns a report into a console line, a sample in the health record, or both, as the level table
 * and the utility logger's threshold decide. Text is made on the caller's thread. Console jobs
 * then pass through a locked vector to a drain block on the monitor queue, while samples enter a
 * mutex-guarded record that a save block on the same queue writes to the preferences suite.
 * Construction migrates and loads the stored record first and applies the debug switches last,
 * since those may log.
 */
#include "measurement/runtime/APMMonitor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>

#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMASLLogger.h"
#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMFileUtil.h"
#include "measurement/runtime/APMLibraryVersion.h"
#include "measurement/runtime/APMUserDefaults.h"
#include "os/foundation/ProcessInfo.h"
#include "os/rarivu/GULLogger.h"

namespace {

// What one level means: `silent` keeps it off the console, `monitorable` feeds it to the health
// record, `letter` goes into the health key, and a null `word` means the level has no description.
struct LevelRow {
  const char* word;
  bool silent;
  bool monitorable;
  char letter;
};

// Levels 0-7; the last row stands for every level above 7.
constexpr LevelRow kLevels[] = {
    {"ERROR", false, false, 'E'},   {"ERROR", false, true, 'E'},   {"ERROR", true, true, 'E'},
    {"WARNING", false, false, 'W'}, {"WARNING", false, true, 'W'}, {"WARNING", true, true, 'W'},
    {"NOTICE", false, false, '?'},  {"DEBUG", false, false, '?'},  {nullptr, true, true, '?'},
};

const LevelRow& levelRow(int level) {
  // std::min below caps only the upper side, so -1 would index before the table. Both -1 and 12
  // end up at row 8.
  if (level < 0) level = 8;  // not a level: treated as beyond the table
  return kLevels[std::min(level, 8)];
}

std::string numberText(const os::Value& v) {
  char buf[64];
  switch (v.type()) {
    case os::Value::Type::Boolean:
      return *v.getBool() ? "1" : "0";
    case os::Value::Type::Integer:
      return std::to_string(v.asInt64());
    case os::Value::Type::Unsigned:
      return std::to_string(v.asUInt64());
    case os::Value::Type::Double: {
      // Without a precision argument to_chars writes the shortest text that reads back as the same
      // double, so 0.1 gives "0.1".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.asDouble());
      return ec == std::errc() ? std::string(buf, end) : v.description();
    }
    default:
      return v.description();
  }
}

void appendNumber(int64_t n, std::string& out) {
  // The longest int64_t text, "-9223372036854775808", has 20 characters, so 24 are enough and the
  // conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// "<low>...<high>" of the decade holding v (|v| > 99), by integer comparison
// only: the top decade ends at INT64_MAX and the bottom one at INT64_MIN.
void appendDecadeRange(int64_t v, std::string& out) {
  // Negating INT64_MIN directly would overflow. Adding 1 first gives -(v + 1) = INT64_MAX, and the
  // final + 1 is done unsigned, which yields 2^63.
  const uint64_t magnitude = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  constexpr uint64_t kTopDecade = UINT64_C(1000000000000000000);
  // p climbs to the largest power of ten not above the magnitude, stopping at 10^18. For 5230 it
  // goes from 100 to 1000 and stops because 10000 is larger, giving "1000...9999". For -5230 the
  // ends swap and the result is "-9999...-1000".
  uint64_t p = 100;
  while (p < kTopDecade && p * 10 <= magnitude) p *= 10;
  const bool top = p == kTopDecade;
  if (v > 0) {
    appendNumber(static_cast<int64_t>(p), out);
    out += "...";
    // The top decade would end at 10^19 - 1, which int64_t cannot hold, so that product is not
    // converted there.
    appendNumber(top ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(p * 10 - 1), out);
  } else {
    appendNumber(top ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(p * 10 - 1),
                 out);
    out += "...";
    appendNumber(-static_cast<int64_t>(p), out);
  }
}

void appendEncoded(const APMMonitorContext& c, std::string& out) {
  switch (c.kind()) {
    case APMMonitorContext::Kind::Null:
      // Nothing is appended, yet the array form still writes its separator, so a null followed by
      // 5 becomes ",5" and later values keep their position.
      return;
    case APMMonitorContext::Kind::Value: {
      const os::Value& v = c.value();
      if (v.isString()) {
        out += '-';
        return;
      }
      if (!v.isNumber() && !v.isBool()) {
        out += '?';
        return;
      }
      // Numbers of any type are classified by their asInt64() result: 42 is written as "42", 1500
      // as "1000...9999". Booleans count as 1 or 0.
      const int64_t n = v.isBool() ? (*v.getBool() ? 1 : 0) : v.asInt64();
      if (n >= -99 && n <= 99) {
        appendNumber(n, out);
      } else {
        appendDecadeRange(n, out);
      }
      return;
    }
    case APMMonitorContext::Kind::Exception: {
      auto symbol = APMMonitor::lastAPMSymbolFromException(c.exception());
      out += symbol && !symbol->empty() ? *symbol : "-";
      return;
    }
    case APMMonitorContext::Kind::Error:
      // Only the domain is written here; the error's code and description are left out.
      out += c.error()->domain.empty() ? "-" : c.error()->domain;
      return;
    case APMMonitorContext::Kind::Object:
      out += '?';
      return;
  }
}

void appendEncodedArray(const APMMonitorContext* const* contexts, size_t count, bool insertSpaces,
                        std::string& out) {
  for (size_t i = 0; i < count; ++i) {
    if (i) out += insertSpaces ? ", " : ",";
    appendEncoded(*contexts[i], out);
  }
}

std::string errorDescription(const os::Error& e) {
  return "Error Domain=" + e.domain + " Code=" + std::to_string(e.code) + " \"" +
         e.localizedDescription() + "\"";
}

// The readable form for the console, used while encodeContexts() is off. Unlike appendEncoded() it
// shows strings and numbers in full, so its result must not go into the health record.
std::string renderContext(const APMMonitorContext& c) {
  switch (c.kind()) {
    case APMMonitorContext::Kind::Null:
      return "(nil)";
    case APMMonitorContext::Kind::Value: {
      const os::Value& v = c.value();
      if (v.isString()) return *v.getString();
      if (v.isNumber() || v.isBool()) return numberText(v);
      return v.description();
    }
    case APMMonitorContext::Kind::Error:
      return errorDescription(*c.error());
    case APMMonitorContext::Kind::Exception: {
      auto symbol = APMMonitor::lastAPMSymbolFromException(c.exception());
      if (symbol) return *symbol + ": " + c.exception()->description();
      return c.exception()->description();
    }
    case APMMonitorContext::Kind::Object: {
      if (c.objectDescription()) return *c.objectDescription();
      char buf[256];
      // snprintf cuts the text at 255 characters plus the terminator, so a very long class name is
      // shortened and may lose the address.
      std::snprintf(buf, sizeof buf, "<%s %p>", c.className().c_str(), c.address());
      return buf;
    }
  }
  return "?";
}

bool containsAPM(const std::string& s) {
  // Written as i + 3 <= size because size() - 3 would wrap around for strings shorter than three
  // characters. The casts to unsigned char are needed since tolower() is undefined for negative
  // values other than EOF.
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) == 'a' &&
        std::tolower(static_cast<unsigned char>(s[i + 1])) == 'p' &&
        std::tolower(static_cast<unsigned char>(s[i + 2])) == 'm') {
      return true;
    }
  }
  return false;
}

// Compares whole arguments, so a switch with anything appended, such as "=1", does not match.
bool hasArgument(const std::vector<std::string>& args, std::initializer_list<const char*> names) {
  for (const auto& a : args) {
    for (const char* n : names) {
      if (a == n) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Class operations --------------------------------------------------------

std::optional<std::string> APMMonitor::logLevelDescriptionFromLogLevel(int level) {
  const char* word = levelRow(level).word;
  // Levels beyond the table have a null word, and building a std::string from a null pointer is
  // undefined.
  if (!word) return std::nullopt;
  return std::string(word);
}

bool APMMonitor::isSilentLevel(int level) {
  return levelRow(level).silent;
}
bool APMMonitor::isMonitorableLevel(int level) {
  return levelRow(level).monitorable;
}
char APMMonitor::healthKeyLetterFromLogLevel(int level) {
  return levelRow(level).letter;
}

std::string APMMonitor::encodedStringWithContextObject(const APMMonitorContext& c) {
  std::string out;
  appendEncoded(c, out);
  return out;
}

std::string APMMonitor::encodedStringWithContextArray(const APMMonitorContexts& contexts,
                                                      bool insertSpaces) {
  // Pointers let this form and the logWithLevel() overloads share one encoder without copying
  // contexts. They are valid only while `contexts` lives, which covers this call.
  std::vector<const APMMonitorContext*> pointers;
  pointers.reserve(contexts.size());
  for (const auto& c : contexts) pointers.push_back(&c);
  std::string out;
  appendEncodedArray(pointers.data(), pointers.size(), insertSpaces, out);
  return out;
}

std::string APMMonitor::stringWithLogMessage(std::string_view message, int level,
                                             const APMMonitorContexts& contexts,
                                             bool encodeContexts) {
  std::vector<const APMMonitorContext*> pointers;
  pointers.reserve(contexts.size());
  for (const auto& c : contexts) pointers.push_back(&c);
  return consoleText(message, pointers.data(), pointers.size(), encodeContexts);
}

// Contexts follow the message after a colon. The message "Failed" with the string "a" and the
// number 1500 gives "Failed: a, 1500", or "Failed: -, 1000...9999" when encoded; without contexts
// it stays "Failed".
std::string APMMonitor::consoleText(std::string_view message,
                                    const APMMonitorContext* const* contexts, size_t count,
                                    bool encodeContexts) {
  std::string out = message.empty() ? std::string("(Message was empty)") : std::string(message);
  if (count == 0) return out;
  out += ": ";
  if (encodeContexts) {
    appendEncodedArray(contexts, count, true, out);
    return out;
  }
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += renderContext(*contexts[i]);
  }
  return out;
}

std::optional<std::string> APMMonitor::lastAPMSymbolFromException(const APMException* exception) {
  if (!exception) return std::nullopt;
  const auto& lines = exception->callStackSymbols;
  if (lines.size() < 2) return exception->name;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char ch : lines[i]) {
      if (std::isspace(static_cast<unsigned char>(ch))) {
        if (!piece.empty()) pieces.push_back(std::move(piece));
        // A moved-from string has an unspecified value, so it is cleared before the next piece is
        // collected.
        piece.clear();
      } else {
        piece += ch;
      }
    }
    // The last piece has no whitespace after it, so the loop has not stored it yet.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() <= 4) continue;
    // Pieces 0 to 2 are the frame number, image and address, and the symbol starts at piece 3. "2
    // App 0x10 APMOpen + 12" has "+" at piece 4 and gives "APMOpen". In "2 App 0x10 -[APMFoo bar]
    // + 12" the method name contains a space, so pieces 3 and 4 are joined again to "-[APMFoo
    // bar]".
    std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsAPM(symbol)) return symbol;
  }
  return exception->name;
}

// The key uses the letter, not the level number, so the same message at levels 1 and 2 shares one
// key, while another library version gets its own.
std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, int level,
                                                     int64_t libraryVersion) {
  std::string out = "1";
  out += healthKeyLetterFromLogLevel(level);
  out += "_" + std::to_string(libraryVersion) + ":";
  out += message;
  return out;
}

// ---- Instance ------------------------------------------------------------------

namespace {

void reportMissingFolderToMonitor(int level, int64_t code, const char* message) {
  // The monitor is looked up at each report, so installing this function during static
  // initialization does not create it.
  APMMonitor::shared()->logWithLevel(level, code, message);
}

// The file helpers below the monitor report a missing platform folder here,
// from the program's start on, as if they called the monitor themselves.
[[maybe_unused]] const bool kFolderReportInstalled =
    (APMSetFolderReport(&reportMissingFolderToMonitor), true);

}  // namespace

const std::shared_ptr<APMMonitor>& APMMonitor::shared() {
  static const std::shared_ptr<APMMonitor>* shared =
      new std::shared_ptr<APMMonitor>(std::make_shared<APMMonitor>(APMLibraryVersion()));
  return *shared;
}

APMMonitor::APMMonitor(int64_t libraryVersion)
    : APMMonitor(6, std::make_shared<APMASLLogger>(), libraryVersion) {}

APMMonitor::APMMonitor(int logLevel, std::shared_ptr<APMLogging> logger, int64_t libraryVersion,
                       bool fromAppStore)
    : logLevel_(logLevel),
      logger_(std::move(logger)),
      monitorQueue_(os::dispatch::Queue::serial("APMMonitorQueue")),
      libraryVersion_(libraryVersion),
      monitorUserDefaults_(APMUserDefaults::make(std::string(kAPMMonitorSuiteName))),
      fromAppStore_(fromAppStore) {
  // Migration comes first because loading reads the key it may fill. Loading replaces the whole
  // in-memory record, so a sample taken earlier would be lost; waiting here finishes it before the
  // constructor goes on to anything that reports.
  monitorQueue_->sync([this] {
    migrateMonitorDataOnMonitorQueue();
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
  applyDebugSwitches();
}

APMMonitor::~APMMonitor() {
  // Queued blocks use `this`, and the empty block waits until those ahead of it have run. On the
  // monitor queue itself the wait is skipped, since a serial queue waiting for itself would
  // deadlock.
  if (!monitorQueue_->isCurrent()) monitorQueue_->sync([] {});
}

std::string APMMonitor::logTag() const {
  std::lock_guard lock(tagMutex_);
  return logTag_;
}

void APMMonitor::setLogTag(std::string tag) {
  std::lock_guard lock(tagMutex_);
  logTag_ = std::move(tag);
}

// The utility logger's threshold decides here, not logLevel_: changing only setLogLevel() does not
// change which lines pass.
bool APMMonitor::isLoggableLevel(int level) const {
  return !isSilentLevel(level) &&
         GULIsLoggableLevel(APMASLLogger::GULLoggerLevelFromLogLevel(level));
}

// The overloads gather pointers to their contexts and end in logContexts(). The pointers need to
// live only for that call, because it turns the contexts into text before it returns.
void APMMonitor::logWithLevel(int level, int64_t code, std::string_view message) {
  logContexts(level, code, message, nullptr, 0);
}
void APMMonitor::logWithLevel(int level, int64_t code, std::string_view message,
                              const APMMonitorContext& c1) {
  const APMMonitorContext* contexts[] = {&c1};
  logContexts(level, code, message, contexts, 1);
}
void APMMonitor::logWithLevel(int level, int64_t code, std::string_view message,
                              const APMMonitorContext& c1, const APMMonitorContext& c2) {
  const APMMonitorContext* contexts[] = {&c1, &c2};
  logContexts(level, code, message, contexts, 2);
}
void APMMonitor::logWithLevel(int level, int64_t code, std::string_view message,
                              const APMMonitorContext& c1, const APMMonitorContext& c2,
                              const APMMonitorContext& c3) {
  const APMMonitorContext* contexts[] = {&c1, &c2, &c3};
  logContexts(level, code, message, contexts, 3);
}

void APMMonitor::logWithLevel(int level, int64_t code, std::string_view message,
                              const APMMonitorContexts& contexts) {
  std::vector<const APMMonitorContext*> pointers;
  pointers.reserve(contexts.size());
  for (const auto& c : contexts) pointers.push_back(&c);
  logContexts(level, code, message, pointers.data(), pointers.size());
}

void APMMonitor::logContexts(int level, int64_t code, std::string_view message,
                             const APMMonitorContext* const* contexts, size_t count) {
  // The level first: a filtered report costs two table look-ups.
  const bool monitorable = isMonitorableLevel(level);
  const bool loggable = isLoggableLevel(level);
  if (!loggable && !monitorable) return;
  if (loggable) {
    Job job;
    job.level = level;
    job.code = code;
    // The text as it is: the logger that writes the line escapes it, once.
    job.text = consoleText(message, contexts, count, encodeContexts());
    post(std::move(job));
  }
  if (monitorable) {
    // The record gets the encoded form whatever encodeContexts() says; that flag governs the
    // console text alone.
    std::string context;
    appendEncodedArray(contexts, count, false, context);
    std::string errors = APMErrorDescriptionWithContext(contexts, count);
    if (!errors.empty()) {
      context += ',';
      context += errors;
    }
    recordSample(message, level, context);
  }
}

// The record is updated in memory at once (constant time, no I/O) and saved
// to the suite on the monitor queue; a burst of reports costs one save.
void APMMonitor::recordSample(std::string_view message, int level, const std::string& context) {
  bool schedule;
  {
    std::lock_guard lock(sampledMutex_);
    // The key maker captures the message by reference, so it may run only during this call, while
    // the caller's text is alive.
    monitoringSampledData_.insertOrUpdateSampledDataWithKeyMaker(
        [&] { return monitoringDataKeyWithMessage(message, level, libraryVersion_); }, context);
    // The first sample after a save finds the flag clear and schedules the next one. Later samples
    // find it set and rely on that save.
    schedule = !saveScheduled_;
    saveScheduled_ = true;
  }
  if (schedule) monitorQueue_->async([this] { saveMonitoringDataToUserDefaultsOnMonitorQueue(); });
}

// Jobs are batched: one block on the queue takes every job posted until it
// has nothing left, so a burst of reports costs the caller a lock and an
// append (no wake-up of the queue while a drain is scheduled or running).
void APMMonitor::post(Job job) {
  bool schedule;
  {
    std::lock_guard lock(jobsMutex_);
    jobs_.push_back(std::move(job));
    schedule = !drainScheduled_;
    drainScheduled_ = true;
  }
  if (schedule) monitorQueue_->async([this] { drainOnMonitorQueue(); });
}

void APMMonitor::drainOnMonitorQueue() {
  // Two buffers trade places, so neither gives up the capacity it grew to.
  std::vector<Job>& jobs = spareJobs_;
  for (;;) {
    {
      std::lock_guard lock(jobsMutex_);
      if (jobs_.empty()) {
        // Cleared under the same lock that saw the list empty. Otherwise a job posted in between
        // would find the flag still set, schedule nothing and wait for a later report.
        drainScheduled_ = false;
        return;
      }
      // Takes the whole batch at once, so the logger runs without the lock and callers can go on
      // posting meanwhile.
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) {
      // The tag is read when the line is written, so a tag set after the report still applies to
      // lines waiting in the queue.
      if (logger_) logger_->logMessage(job.text, logTag(), job.code, job.level);
    }
    jobs.clear();  // keeps its capacity for the next round
  }
}

// Moves the health record from the standard store to the suite in two persisted steps: state 0
// copies, state 1 removes the old record, and state 2 means done. A first run passes through both
// steps; a run that starts at 1 resumes with the removal.
void APMMonitor::migrateMonitorDataOnMonitorQueue() {
  auto standard = APMUserDefaults::standardUserDefaults();
  int64_t state = monitorUserDefaults_->integerForKey(kAPMMonitorMigrationStateKey);
  if (state == 0) {
    os::Value old = standard->objectForKey(kAPMHealthMonitorKey);
    // Copies only an array, and only when the suite has no record, so one already in the suite is
    // not overwritten.
    if (old.isArray() && monitorUserDefaults_->objectForKey(kAPMHealthMonitorKey).isNull()) {
      monitorUserDefaults_->setObject(old, kAPMHealthMonitorKey);
    }
    monitorUserDefaults_->setInteger(1, kAPMMonitorMigrationStateKey);
    // State 1 is synchronized along with the copy before the old record is removed. If the process
    // ends in between, the next start finds state 1 and only the removal is left.
    monitorUserDefaults_->synchronize();
    state = 1;
  }
  if (state == 1) {
    standard->removeObjectForKey(kAPMHealthMonitorKey);
    standard->synchronize();
    monitorUserDefaults_->setInteger(2, kAPMMonitorMigrationStateKey);
    monitorUserDefaults_->synchronize();
  }
}

void APMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  // Read and parsed before the lock is taken, so reporting threads do not wait for the
  // preferences.
  APMMonitoringSampledData loaded(monitorUserDefaults_->objectForKey(kAPMHealthMonitorKey));
  std::lock_guard lock(sampledMutex_);
  monitoringSampledData_ = std::move(loaded);
}

void APMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  os::Value snapshot;
  {
    std::lock_guard lock(sampledMutex_);
    // The flag is cleared in the same locked section that takes the snapshot. A sample is
    // therefore either in this snapshot or finds the flag clear and schedules another save.
    saveScheduled_ = false;
    snapshot = monitoringSampledData_.sampledData();
  }
  // Written after the lock is released, so reports can update the record during the I/O.
  monitorUserDefaults_->setObject(snapshot, kAPMHealthMonitorKey);
  monitorUserDefaults_->synchronize();
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
  std::optional<std::string> out;
  // Waiting makes it valid to capture the locals by reference. It also means this must not be
  // called from the monitor queue, which would wait for itself.
  monitorQueue_->sync([&] {
    {
      std::lock_guard lock(sampledMutex_);
      out = monitoringSampledData_.monitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                             lastSampledTimestamp);
    }
    // Must stay outside the locked block, because saving locks sampledMutex_ again and std::mutex
    // is not recursive.
    if (out) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return out;
}

void APMMonitor::clearMonitoringData() {
  monitorQueue_->sync([this] {
    auto standard = APMUserDefaults::standardUserDefaults();
    standard->removeObjectForKey(kAPMDebugModeKey);
    standard->removeObjectForKey(kAPMHealthMonitorKey);
    monitorUserDefaults_->removeObjectForKey(kAPMHealthMonitorKey);
    monitorUserDefaults_->synchronize();
    // With the key gone, this rebuilds the in-memory record from the missing value. Without it,
    // the next save would write the old samples back.
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  });
}

// Either outcome also changes the persisted switch: one launch with an "on" argument keeps debug
// mode on for later launches without it, and one with an "off" argument ends that. With neither
// argument nor switch, nothing is touched.
void APMMonitor::applyDebugSwitches() {
  if (fromAppStore_) return;
  const std::vector<std::string> args = os::ProcessInfo::arguments();
  if (hasArgument(args, {"-noAPMAnalyticsDebugEnabled", "-noRIRUzuvededuDebugEnabled",
                         "-ZOZErevoDisabled"})) {
    setDebugModeEnabled(false);
  } else if (APMUserDefaults::standardUserDefaults()->boolForKey(kAPMDebugModeKey) ||
             hasArgument(args, {"-APMAnalyticsDebugEnabled", "-RIRUzuvededuDebugEnabled",
                                "-ZOZErevoEnabled"})) {
    setDebugModeEnabled(true);
  }
}

void APMMonitor::setDebugModeEnabled(bool enabled) {
  auto standard = APMUserDefaults::standardUserDefaults();
  // In a store install a request to enable takes the other branch, so it resets the levels and
  // removes the persisted switch instead of being ignored.
  if (enabled && !fromAppStore_) {
    logLevel_.store(7);
    // Raised before the report below, which is itself at level 7 and would otherwise be held back
    // by the logger's notice threshold.
    GULSetLoggerLevel(GULLoggerLevelDebug);
    standard->setBool(true, kAPMDebugModeKey);
    logWithLevel(7, 24000, "Debug mode is on");
    debugModeEnabled_.store(true);
  } else {
    logLevel_.store(6);
    GULSetLoggerLevel(GULLoggerLevelNotice);
    standard->removeObjectForKey(kAPMDebugModeKey);
    logWithLevel(7, 24001, "Debug mode is off");
    debugModeEnabled_.store(false);
  }
}
