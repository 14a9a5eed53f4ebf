// CLSUserLogging: what the app tells the crash reporter while it runs (log
// lines, non-fatal errors, custom exceptions, custom and internal keys),
// written to record files of the launch's report directory as it happens, so
// a crash loses none of it and crash-time code has nothing to do.
//
// What a caller may rely on:
//  - Logs, errors and custom exceptions go to an A/B pair of files used in
//    turn: logs by size (a file is swapped once it has grown past the limit),
//    errors and custom exceptions by entry count. A limit of 0 writes nothing.
//    The pair holds at most two limits' worth (plus the line that crossed the
//    size limit).
//  - Key-values are appended to an incremental file; every 64 writes it is
//    compacted into the compacted file. The compacted file is written under a
//    name starting with "." beside it and renamed into place before the
//    incremental file is removed, so a crash at any moment leaves every key
//    whose write returned readable from the two files. A compaction keeps at
//    most `maxCount` keys: the most recently set ones.
//  - Every write, swap check and compaction holds the one logging lock, so
//    the files are never written concurrently: writes run on the caller's
//    thread and are checked at once; compactions run on the engine's logging
//    queue. Calls before the engine is initialized are dropped.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

// Start-time set-up: current slots at the A files, counters 0, compaction
// thresholds 64.
void CLSUserLoggingInitializeStorage(CLSUserLoggingReadOnlyContext* logging,
                                     CLSUserLoggingWritableContext* writable);

// A log line (a message longer than the log's size limit is cut to the
// limit, counted in UTF-16 units as the platform's strings count).
void CLSLog(const std::string& message);
void CLSLogv(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
void CLSLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A non-fatal error with the caller's extra information (none for null).
void CLSUserLoggingRecordError(const os::ErrorPtr& error, const os::Dictionary* additionalInfo);

// Key-values: a missing key is refused; a null value removes the key. Any
// other value is stored as its description.
void CLSUserLoggingRecordUserKeyValue(const std::optional<std::string>& key,
                                      const os::Value& value);
void CLSUserLoggingRecordInternalKeyValue(const std::optional<std::string>& key,
                                          const os::Value& value);
void CLSUserLoggingRecordKeyValue(const std::optional<std::string>& key, const os::Value& value,
                                  CLSUserLoggingKVStorage* storage, uint32_t* counter);
// Writes at once on the caller's thread (under the logging lock).
void CLSUserLoggingWriteInternalKeyValue(const std::string& key,
                                         const std::optional<std::string>& value);
void CLSUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& value,
                                 CLSUserLoggingKVStorage* storage, uint32_t* counter);

// The current contents of a store, key to value (hex-decoded with `decode`).
// None for a missing store.
std::optional<os::Dictionary> CLSUserLoggingGetCompactedKVEntries(
    const CLSUserLoggingKVStorage* storage, bool decode);
// The same pairs in the order they were last set, oldest first.
std::optional<std::vector<std::pair<std::string, std::string>>> CLSUserLoggingGetOrderedKVEntries(
    const CLSUserLoggingKVStorage* storage, bool decode);
void CLSUserLoggingCompactKVEntries(CLSUserLoggingKVStorage* storage);

using CLSUserLoggingWriterBlock = std::function<void(CLSFile* file)>;
void CLSUserLoggingWriteAndCheckABFiles(CLSUserLoggingABStorage* storage, const char** currentSlot,
                                        const CLSUserLoggingWriterBlock& writer);
void CLSUserLoggingCheckAndSwapABFiles(CLSUserLoggingABStorage* storage, const char** currentSlot,
                                       uint64_t fileSize);

// Silences the console warning about logging before start.
void CLSDisableUninitializedKitMessaging();

// Waits until the checks and compactions queued so far have run (for tests
// and shutdown).
void CLSUserLoggingWaitForPendingWork();
