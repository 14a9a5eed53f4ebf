/*
 * Presents one earlier report: its facts are fetched from CLSInternalReport on first use and then
 * cached, and new keys go to the report's own key-value files. The constructor fixes the four file
 * paths, from which internalKVStorage() and userKVStorage() build a fresh storage description for
 * each read or write. The setters pass through two record methods, which first ask
 * canRecordNewValues(). With prefetching, the constructor fills the caches itself.
 */
#include "crash/CLSReport.h"

#include "crash/CLSConstants.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSUserLogging.h"

CLSReport::CLSReport(std::shared_ptr<CLSInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)), readOnly_(prefetchData) {
  // The internal report must not be null, as it is used at once. The paths are set before the
  // prefetch because customKeys() needs the user ones.
  internalCompactedKVFile_ = internalReport_->pathForContentFile("internal_compacted_kv.clsrecord");
  internalIncrementalKVFile_ =
      internalReport_->pathForContentFile("internal_incremental_kv.clsrecord");
  userCompactedKVFile_ = internalReport_->pathForContentFile("user_compacted_kv.clsrecord");
  userIncrementalKVFile_ = internalReport_->pathForContentFile("user_incremental_kv.clsrecord");
  // Called only to fill the caches. A new cached getter belongs in this list too, or a prefetched
  // report would go to the files later.
  if (prefetchData) {
    identifier();
    bundleVersion();
    bundleShortVersionString();
    dateCreated();
    crashedOnDate();
    OSVersion();
    OSBuildVersion();
    isCrash();
    customKeys();
  }
}

// The paths are handed over as pointers into this object's strings, so use the result only while
// the report lives.
CLSUserLoggingKVStorage CLSReport::internalKVStorage() const {
  CLSUserLoggingKVStorage storage{};
  storage.incrementalPath = internalIncrementalKVFile_.c_str();
  storage.compactedPath = internalCompactedKVFile_.c_str();
  // Without a read-only context both limits keep the values of the empty initializer.
  if (_clsContext.readonly) {
    storage.compactionThreshold =
        _clsContext.readonly->logging.internalKVStorage.compactionThreshold;
    storage.maxCount = _clsContext.readonly->logging.internalKVStorage.maxCount;
  }
  return storage;
}

CLSUserLoggingKVStorage CLSReport::userKVStorage() const {
  CLSUserLoggingKVStorage storage{};
  storage.incrementalPath = userIncrementalKVFile_.c_str();
  storage.compactedPath = userCompactedKVFile_.c_str();
  if (_clsContext.readonly) {
    storage.compactionThreshold = _clsContext.readonly->logging.userKVStorage.compactionThreshold;
    storage.maxCount = _clsContext.readonly->logging.userKVStorage.maxCount;
  }
  return storage;
}

// Asked at each write, so a report created before the engine is initialized takes writes once it
// is.
bool CLSReport::canRecordNewValues() const {
  return !readOnly_ && CLSContextIsInitialized();
}

void CLSReport::recordValueForInternalKey(const os::Value& value, const std::string& key) {
  if (!canRecordNewValues()) return;
  CLSUserLoggingKVStorage storage = internalKVStorage();
  // The counter is a member, so it carries on from one write to the next; user keys have their
  // own.
  CLSUserLoggingRecordKeyValue(key, value, &storage, &internalKVCounter_);
}

void CLSReport::recordValueForUserKey(const os::Value& value, const std::string& key) {
  if (!canRecordNewValues()) return;
  CLSUserLoggingKVStorage storage = userKVStorage();
  CLSUserLoggingRecordKeyValue(key, value, &storage, &userKVCounter_);
}

// Reads the files at each call, past the cache. No result becomes an empty dictionary, so a caller
// cannot tell it from a report without keys.
os::Dictionary CLSReport::readCustomKeys() const {
  CLSUserLoggingKVStorage storage = userKVStorage();
  return CLSUserLoggingGetCompactedKVEntries(&storage, true).value_or(os::Dictionary{});
}

const std::string& CLSReport::identifier() {
  if (!identifier_) identifier_ = internalReport_->identifier();
  return *identifier_;
}
// The outer optional says whether the report was asked, the inner one is its answer. A missing
// version is thus cached too and not looked up again.
const std::optional<std::string>& CLSReport::bundleVersion() {
  if (!bundleVersion_) bundleVersion_ = internalReport_->bundleVersion();
  return *bundleVersion_;
}
const std::optional<std::string>& CLSReport::bundleShortVersionString() {
  if (!bundleShortVersionString_)
    bundleShortVersionString_ = internalReport_->bundleShortVersionString();
  return *bundleShortVersionString_;
}
const std::optional<os::Date>& CLSReport::dateCreated() {
  if (!dateCreated_) dateCreated_ = internalReport_->dateCreated();
  return *dateCreated_;
}
const std::optional<os::Date>& CLSReport::crashedOnDate() {
  if (!crashedOnDate_) crashedOnDate_ = internalReport_->crashedOnDate();
  return *crashedOnDate_;
}
const std::optional<std::string>& CLSReport::OSVersion() {
  if (!OSVersion_) OSVersion_ = internalReport_->OSVersion();
  return *OSVersion_;
}
const std::optional<std::string>& CLSReport::OSBuildVersion() {
  if (!OSBuildVersion_) OSBuildVersion_ = internalReport_->OSBuildVersion();
  return *OSBuildVersion_;
}
bool CLSReport::isCrash() {
  if (!isCrash_) isCrash_ = internalReport_->isCrash();
  return *isCrash_;
}
// Holds what the first call read: a key written afterwards shows in readCustomKeys(), not here.
const os::Dictionary& CLSReport::customKeys() {
  if (!customKeys_) customKeys_ = readCustomKeys();
  return *customKeys_;
}

void CLSReport::setObjectValue(const os::Value& value, const std::string& key) {
  recordValueForUserKey(value, key);
}
void CLSReport::setUserIdentifier(const std::string& value) {
  // Goes to the internal files under a prefix, so an app's own "user-id" key set by
  // setObjectValue() stays separate.
  recordValueForInternalKey(value, std::string(kCLSInternalKeyPrefix) + "user-id");
}
void CLSReport::setUserName(const std::string& value) {
  recordValueForInternalKey(value, std::string(kCLSInternalKeyPrefix) + "user-name");
}
void CLSReport::setUserEmail(const std::string& value) {
  recordValueForInternalKey(value, std::string(kCLSInternalKeyPrefix) + "user-email");
}
