// ZORAnalyticsPropertiesStore: the "properties" table of the tracker's SQLite
// database: per tracking id the client id, the last hit number handed out
// and whether the campaign hit was sent.
//
// What a caller may rely on:
//  - The table is created (or, when a column is missing, dropped and
//    created) whenever the database opens.
//  - nextHitNumberForTrackingId() answers "0", "1", "2", ... per tracking id
//    and client id, each number written before it is answered; a new client
//    id for a tracking id clears the whole table and starts again at "0".
//    Nothing (nullopt) when it cannot be stored, when the table holds 1000
//    tracking ids, or past 2147483647.
//  - setCheckedIAdCampaignForTrackingId() answers true only the first time,
//    once the flag is stored.
//  - Not locked: one thread at a time (the tracker thread).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Analytics/Library/ZORSqlStore.h"
#include "os/foundation/Value.h"

class ZORAnalyticsPropertiesStore {
 public:
  static ZORAnalyticsPropertiesStore& sharedInstance();
  explicit ZORAnalyticsPropertiesStore(ZORSqlStore& sqlStore);
  ~ZORAnalyticsPropertiesStore();
  ZORAnalyticsPropertiesStore(const ZORAnalyticsPropertiesStore&) = delete;
  ZORAnalyticsPropertiesStore& operator=(const ZORAnalyticsPropertiesStore&) = delete;

  std::optional<std::string> nextHitNumberForTrackingId(const std::string& trackingId,
                                                        const std::string& clientId);
  bool setCheckedIAdCampaignForTrackingId(const std::string& trackingId);
  // Rows in the table (counted once per open, then kept up to date).
  int trackerIdCount();
  int storageLimit() const { return 1000; }
  bool isPropertiesTableFull() { return trackerIdCount() >= storageLimit(); }

  std::optional<os::Dictionary> propertyRecordForTrackingId(const std::string& trackingId);
  std::optional<os::Dictionary> createPropertyRecord(const std::string& trackingId,
                                                     const std::string& clientId, int64_t hitNumber,
                                                     bool checkedIAdCampaign);
  bool upsertPropertyRecord(os::Dictionary* record);
  bool createOrValidatePropertiesTable();
  bool createPropertiesTable();
  bool hasValidPropertyColumns();
  bool clearPropertiesTable();

  const std::vector<std::pair<std::string, std::string>>& propertiesTableColumns() const;
  std::string propertiesTableSchemaSql() const;
  std::string propertiesTableUpsertSql() const;
  ZORSqlStore& sqlStore() { return sqlStore_; }

 private:
  // A row as stored; hitNumber is empty when the column holds NULL.
  struct Row {
    std::string cid;
    std::optional<int64_t> hitNumber;
    double lastModified = 0;
    bool checkedIAdCampaign = false;
  };
  std::optional<Row> readRow(const std::string& trackingId);
  // Writes the row's new number (and the rest of it) in place; the whole
  // row when there is none to change. False when it cannot be stored.
  bool saveHitNumber(const std::string& trackingId, const std::string& clientId, int64_t hitNumber,
                     bool checkedIAdCampaign);
  // The database is open and the table has room; logs why not.
  bool canWriteRow();
  bool bindRecord(const os::Dictionary& record, sqlite3_stmt* statement);
  bool upsert(os::Dictionary* record, bool isNew);
  std::optional<std::string> nextHitNumberInTransaction(const std::string& trackingId,
                                                        const std::string& clientId);
  // Opens the database on demand; inside the hit number's own transaction
  // the connection that holds it is open by construction, and its file was
  // checked when the transaction began.
  bool ensureOpenDatabase();
  ZORSqlStore& sqlStore_;
  std::optional<int> rowCount_;
  bool inHitTransaction_ = false;
};
