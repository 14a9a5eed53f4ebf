// CLSReport: what the app's delegate receives for a report an earlier
// launch left: its identity and facts, and, until it is packaged, custom
// keys and user identity written into the report's own key-value files.
//
// What a caller may rely on:
//  - A prefetched report reads every value at creation (so it stays valid
//    after the report's files are gone) and ignores every write.
//  - Writes are dropped while the crash engine is not initialized.
//  - The user identity setters are write-only: their getters answer none.
//  - One thread at a time (values are cached without locking).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crash/CLSContext.h"
#include "os/foundation/Value.h"

class CLSInternalReport;

class CLSReport {
 public:
  explicit CLSReport(std::shared_ptr<CLSInternalReport> internalReport, bool prefetchData = false);

  const std::shared_ptr<CLSInternalReport>& internalReport() const { return internalReport_; }
  CLSUserLoggingKVStorage internalKVStorage() const;
  CLSUserLoggingKVStorage userKVStorage() const;
  bool canRecordNewValues() const;
  void recordValueForInternalKey(const os::Value& value, const std::string& key);
  void recordValueForUserKey(const os::Value& value, const std::string& key);
  os::Dictionary readCustomKeys() const;

  const std::string& identifier();
  const std::optional<std::string>& bundleVersion();
  const std::optional<std::string>& bundleShortVersionString();
  const std::optional<os::Date>& dateCreated();
  const std::optional<os::Date>& crashedOnDate();
  const std::optional<std::string>& OSVersion();
  const std::optional<std::string>& OSBuildVersion();
  bool isCrash();
  const os::Dictionary& customKeys();

  void setObjectValue(const os::Value& value, const std::string& key);
  void setUserIdentifier(const std::string& value);
  void setUserName(const std::string& value);
  void setUserEmail(const std::string& value);
  std::optional<std::string> userIdentifier() const { return std::nullopt; }
  std::optional<std::string> userName() const { return std::nullopt; }
  std::optional<std::string> userEmail() const { return std::nullopt; }

 private:
  std::shared_ptr<CLSInternalReport> internalReport_;
  uint32_t internalKVCounter_ = 0;
  uint32_t userKVCounter_ = 0;
  std::string internalCompactedKVFile_;
  std::string internalIncrementalKVFile_;
  std::string userCompactedKVFile_;
  std::string userIncrementalKVFile_;
  bool readOnly_ = false;
  std::optional<std::string> identifier_;
  std::optional<std::optional<std::string>> bundleVersion_;
  std::optional<std::optional<std::string>> bundleShortVersionString_;
  std::optional<std::optional<os::Date>> dateCreated_;
  std::optional<std::optional<os::Date>> crashedOnDate_;
  std::optional<std::optional<std::string>> OSVersion_;
  std::optional<std::optional<std::string>> OSBuildVersion_;
  std::optional<bool> isCrash_;
  std::optional<os::Dictionary> customKeys_;
};
