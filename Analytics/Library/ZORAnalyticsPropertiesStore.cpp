/*
 * Hands out increasing hit numbers per tracking id and keeps them in one SQLite table through
 * sqlStore_. nextHitNumberForTrackingId() opens a transaction, nextHitNumberInTransaction() reads
 * the row and chooses the next number, and saveHitNumber() or upsert() writes it before it is
 * returned. The table is checked each time the store reports that its database has opened.
 * rowCount_ caches the number of rows for the storage limit and is cleared to force a new count;
 * inHitTransaction_ spares the steps inside a transaction a second check of the database.
 */
#include "Analytics/Library/ZORAnalyticsPropertiesStore.h"

#include <algorithm>

#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "os/foundation/NotificationCenter.h"

namespace {
constexpr const char* kTable = "properties";
}

ZORAnalyticsPropertiesStore& ZORAnalyticsPropertiesStore::sharedInstance() {
  static ZORAnalyticsPropertiesStore* store =
      new ZORAnalyticsPropertiesStore(ZORSqlStore::sharedInstance());
  return *store;
}

ZORAnalyticsPropertiesStore::ZORAnalyticsPropertiesStore(ZORSqlStore& sqlStore)
    : sqlStore_(sqlStore) {
  os::NotificationCenter::defaultCenter().addObserver(
      this,
      [this](const os::Notification&) {
        rowCount_.reset();
        createOrValidatePropertiesTable();
      },
      kZORSqlStoreDidOpenDatabaseNotification, &sqlStore_);
}

ZORAnalyticsPropertiesStore::~ZORAnalyticsPropertiesStore() {
  // The observer's lambda holds a bare this, so it must not outlive the object.
  os::NotificationCenter::defaultCenter().removeObserver(this);
}

// The one list behind the table's SQL, its check and the binding order. readRow() reads SELECT *
// by position, so the order here must not change: an existing table with the same names in the old
// order passes the check and would be read wrongly. A name added here makes older tables fail the
// check, and they are dropped with their rows.
const std::vector<std::pair<std::string, std::string>>&
ZORAnalyticsPropertiesStore::propertiesTableColumns() const {
  // Read on the tracker's thread, which outlives static destruction.
  static const auto* columns = new std::vector<std::pair<std::string, std::string>>{
      {"tid", "TEXT PRIMARY KEY NOT NULL"},
      {"cid", "TEXT NOT NULL"},
      {"hit_number", "INTEGER NOT NULL"},
      {"last_modified_time_since_1970", "REAL NOT NULL"},
      {"checked_iad_campaign", "INTEGER NOT NULL"}};
  return *columns;
}

std::string ZORAnalyticsPropertiesStore::propertiesTableSchemaSql() const {
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + kTable + " (";
  for (const auto& [name, declaration] : propertiesTableColumns()) {
    sql += "'" + name + "' " + declaration + ", ";
  }
  sql.resize(sql.size() - 2);
  return sql + ");";
}

std::string ZORAnalyticsPropertiesStore::propertiesTableUpsertSql() const {
  std::string sql = std::string("INSERT OR REPLACE INTO ") + kTable + " (";
  std::string marks;
  for (const auto& [name, declaration] : propertiesTableColumns()) {
    sql += name + ", ";
    marks += "?, ";
  }
  sql.resize(sql.size() - 2);
  marks.resize(marks.size() - 2);
  // With the five columns this gives "INSERT OR REPLACE INTO properties (tid, cid, ...) VALUES (?,
  // ?, ?, ?, ?);". REPLACE deletes the row with the same tid before inserting, so nothing is
  // carried over from it.
  return sql + ") VALUES (" + marks + ");";
}

bool ZORAnalyticsPropertiesStore::ensureOpenDatabase() {
  if (inHitTransaction_ && sqlStore_.database()) return true;
  return sqlStore_.ensureOpenDatabase();
}

int ZORAnalyticsPropertiesStore::trackerIdCount() {
  if (!rowCount_ || !sqlStore_.database()) rowCount_ = sqlStore_.rowCountForTableWithName(kTable);
  return *rowCount_;
}

bool ZORAnalyticsPropertiesStore::createOrValidatePropertiesTable() {
  bool ok = true;
  if (sqlStore_.tableExists(kTable)) {
    if (hasValidPropertyColumns()) return true;
    ZOR_ERROR(std::string("Columns of ") + kTable +
              " table are not valid. Table will be dropped and created new.");
    // Dropping loses the stored numbers, so each tracking id starts again at "0".
    ok = sqlStore_.dropTableWithName(kTable) && createPropertiesTable();
  } else {
    ok = createPropertiesTable();
  }
  if (!ok) ZOR_ERROR("Failed to create table");
  return ok;
}

bool ZORAnalyticsPropertiesStore::createPropertiesTable() {
  if (sqlStore_.executeSql(propertiesTableSchemaSql()) != SQLITE_DONE) {
    ZOR_ERROR("Failed to create properties database");
    // Closed so that the next open runs the observer again and gives the table another try.
    sqlStore_.closeDatabase();
    return false;
  }
  return true;
}

bool ZORAnalyticsPropertiesStore::hasValidPropertyColumns() {
  sqlite3_stmt* s = sqlStore_.prepareSql(std::string("PRAGMA table_info('") + kTable + "');");
  if (!s) {
    ZOR_ERROR("Failed to construct 'table info' sql statement");
    return false;
  }
  std::vector<std::string> names;
  // table_info gives one row per column with its name at index 1. Types and extra columns are not
  // checked, only that each expected name is there.
  while (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 1);
    if (t) names.emplace_back(reinterpret_cast<const char*>(t));
  }
  sqlite3_finalize(s);
  if (names.empty()) {
    ZOR_ERROR("No columns found in properties table");
    return false;
  }
  for (const auto& [name, declaration] : propertiesTableColumns()) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      ZOR_ERROR("Column not found in properties table");
      return false;
    }
  }
  return true;
}

bool ZORAnalyticsPropertiesStore::clearPropertiesTable() {
  if (!sqlStore_.ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return false;
  }
  sqlite3_stmt* s = sqlStore_.statementForQuery(std::string("DELETE FROM ") + kTable);
  if (!s) {
    ZOR_ERROR("Failed to construct 'delete' sql statement");
    return false;
  }
  bool done = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  rowCount_.reset();
  return done;
}

// Nullopt means no row as well as a read that failed, and callers cannot tell the two apart.
std::optional<ZORAnalyticsPropertiesStore::Row> ZORAnalyticsPropertiesStore::readRow(
    const std::string& trackingId) {
  if (trackingId.empty()) {
    ZOR_ERROR("Received empty tracking id");
    return std::nullopt;
  }
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return std::nullopt;
  }
  // Built once: looked up on every hit.
  static const std::string* const sql =
      new std::string(std::string("SELECT * FROM ") + kTable + " WHERE tid=?");
  sqlite3_stmt* s = sqlStore_.statementForQuery(*sql);
  if (!s) {
    ZOR_ERROR("Failed to construct 'select' sql statement");
    return std::nullopt;
  }
  sqlite3_reset(s);
  // SQLITE_STATIC makes no copy, so trackingId has to stay alive until the bindings are cleared
  // below.
  if (sqlite3_bind_text(s, 1, trackingId.data(), static_cast<int>(trackingId.size()),
                        SQLITE_STATIC) != SQLITE_OK) {
    ZOR_ERROR("Failed to bind text '" + trackingId + "' to select statement");
    sqlStore_.removeStatementForQuery(*sql);
    return std::nullopt;
  }
  std::optional<Row> row;
  if (sqlite3_step(s) == SQLITE_ROW) {
    row.emplace();
    const unsigned char* cid = sqlite3_column_text(s, 1);
    if (cid) row->cid.assign(reinterpret_cast<const char*>(cid));
    // sqlite3_column_int64 returns 0 for NULL, which would pass for a real hit number 0, so NULL
    // is told apart here.
    if (sqlite3_column_type(s, 2) != SQLITE_NULL) row->hitNumber = sqlite3_column_int64(s, 2);
    row->lastModified = sqlite3_column_double(s, 3);
    row->checkedIAdCampaign = sqlite3_column_int64(s, 4) != 0;
  } else {
    ZOR_INFO("Record for tracking id " + trackingId + " not found");
  }
  // The statement lets go of the bound text before it goes.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  return row;
}

std::optional<os::Dictionary> ZORAnalyticsPropertiesStore::propertyRecordForTrackingId(
    const std::string& trackingId) {
  auto row = readRow(trackingId);
  if (!row) return std::nullopt;
  os::Dictionary record{{"tid", trackingId},
                        {"cid", std::move(row->cid)},
                        {"last_modified_time_since_1970", row->lastModified},
                        {"checked_iad_campaign", row->checkedIAdCampaign}};
  // A NULL number is left out, and bindRecord() then refuses the record, so such a row cannot be
  // written back through upsert().
  if (row->hitNumber) record.emplace("hit_number", *row->hitNumber);
  return record;
}

std::optional<os::Dictionary> ZORAnalyticsPropertiesStore::createPropertyRecord(
    const std::string& trackingId, const std::string& clientId, int64_t hitNumber,
    bool checkedIAdCampaign) {
  if (trackingId.empty() || clientId.empty()) return std::nullopt;
  return os::Dictionary{{"tid", trackingId},
                        {"cid", clientId},
                        {"hit_number", hitNumber},
                        {"last_modified_time_since_1970", 0.0},
                        {"checked_iad_campaign", checkedIAdCampaign}};
}

bool ZORAnalyticsPropertiesStore::bindRecord(const os::Dictionary& record,
                                             sqlite3_stmt* statement) {
  // SQLite counts parameters from 1. Walking the same list as propertiesTableUpsertSql() keeps
  // each value on its own mark.
  int index = 1;
  for (const auto& [name, declaration] : propertiesTableColumns()) {
    auto it = record.find(name);
    if (it == record.end() || it->second.isNull()) {
      ZOR_ERROR("Missing parameter " + name + " for binding");
      return false;
    }
    int rc;
    if (name == "tid" || name == "cid") {
      // SQLITE_TRANSIENT makes SQLite copy the text, since the string may be gone before the step.
      rc = sqlite3_bind_text(statement, index, it->second.asString().c_str(), -1, SQLITE_TRANSIENT);
    } else if (name == "last_modified_time_since_1970") {
      rc = sqlite3_bind_double(statement, index, it->second.asDouble());
    } else if (name == "checked_iad_campaign") {
      rc = sqlite3_bind_int64(statement, index, it->second.asBool() ? 1 : 0);
    } else {
      // Anything not named above is bound as an integer; that is hit_number, and a new column of
      // another type needs its own case.
      rc = sqlite3_bind_int64(statement, index, it->second.asInt64());
    }
    if (rc != SQLITE_OK) {
      ZOR_ERROR("Failed to bind parameter " + name + " to sql statement");
      return false;
    }
    ++index;
  }
  return true;
}

bool ZORAnalyticsPropertiesStore::canWriteRow() {
  if (!ensureOpenDatabase()) {
    ZOR_ERROR("Failed to open database");
    return false;
  }
  // Updates are held to the limit too: with 999 rows a write goes through, with 1000 it is refused
  // even for a tracking id already stored.
  if (isPropertiesTableFull()) {
    ZOR_WARNING("Reached properties storage limit");
    return false;
  }
  return true;
}

bool ZORAnalyticsPropertiesStore::upsertPropertyRecord(os::Dictionary* record) {
  return upsert(record, true);
}

bool ZORAnalyticsPropertiesStore::upsert(os::Dictionary* record, bool isNew) {
  if (!record) return false;
  if (!canWriteRow()) return false;
  // The caller's record gets the new time only once the row is stored, so a failed write leaves it
  // as it was.
  os::Dictionary copy = *record;
  const double now = os::Date::now().secondsSince1970;
  copy["last_modified_time_since_1970"] = now;
  static const std::string* const sql = new std::string(propertiesTableUpsertSql());
  sqlite3_stmt* s = sqlStore_.statementForQuery(*sql);
  if (!s) {
    ZOR_ERROR("Failed to construct 'insert/update' sql statement");
    return false;
  }
  sqlite3_reset(s);
  if (!bindRecord(copy, s)) {
    sqlStore_.removeStatementForQuery(*sql);
    return false;
  }
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    ZOR_ERROR("Failed to insert/update hit number: " + sqlStore_.errorMessage().value_or(""));
    return false;
  }
  (*record)["last_modified_time_since_1970"] = now;
  // A new tracking id (or one the caller cannot vouch for) may add a row.
  if (isNew) rowCount_.reset();
  return true;
}

std::optional<std::string> ZORAnalyticsPropertiesStore::nextHitNumberForTrackingId(
    const std::string& trackingId, const std::string& clientId) {
  if (trackingId.empty() || clientId.empty()) {
    ZOR_ERROR("Received empty tracking id or client id");
    return std::nullopt;
  }
  // Read and write of one number in one transaction: atomic, and one lock
  // cycle per hit.
  sqlite3_stmt* begin =
      sqlStore_.ensureOpenDatabase() ? sqlStore_.statementForQuery("BEGIN IMMEDIATE") : nullptr;
  // BEGIN IMMEDIATE takes the write lock at once, so no other connection can write between the
  // read and the write. If it fails the work still goes on, with each statement committed by
  // itself.
  const bool inTransaction = begin && sqlite3_step(begin) == SQLITE_DONE;
  if (begin) sqlite3_reset(begin);
  inHitTransaction_ = inTransaction;
  auto number = nextHitNumberInTransaction(trackingId, clientId);
  inHitTransaction_ = false;
  if (inTransaction && sqlStore_.database()) {
    // Without a number the changes are undone, including a table cleared for a new client id.
    sqlite3_stmt* end = sqlStore_.statementForQuery(number ? "COMMIT" : "ROLLBACK");
    const bool ended = end && sqlite3_step(end) == SQLITE_DONE;
    if (end) sqlite3_reset(end);
    if (!ended) {
      ZOR_ERROR("Failed to insert/update hit number: " + sqlStore_.errorMessage().value_or(""));
      if (number) {
        // A COMMIT that fails, for example because the database is busy, can leave the transaction
        // open, and the next BEGIN would then fail. The number was not stored, so it is not handed
        // out.
        sqlite3_exec(sqlStore_.database(), "ROLLBACK", nullptr, nullptr, nullptr);
        rowCount_.reset();
        return std::nullopt;
      }
    }
  }
  return number;
}

std::optional<std::string> ZORAnalyticsPropertiesStore::nextHitNumberInTransaction(
    const std::string& trackingId, const std::string& clientId) {
  // Stores 0 and answers "0"; the next call reads 0, stores 1 and answers "1".
  auto fresh = [&]() -> std::optional<std::string> {
    auto record = createPropertyRecord(trackingId, clientId, 0, false);
    if (record && upsert(&*record, true)) return std::string("0");
    return std::nullopt;
  };
  auto row = readRow(trackingId);
  if (!row) return fresh();
  if (row->cid.empty()) {
    // Not fatal: the row goes on counting and saveHitNumber() fills in the caller's client id.
    ZOR_ERROR("Record is missing client ID");
  } else if (row->cid != clientId) {
    clearPropertiesTable();
    return fresh();
  }
  if (!row->hitNumber) {
    ZOR_ERROR("Record is missing hit number");
    return std::nullopt;
  }
  const int64_t number = *row->hitNumber;
  if (number < 0) {
    ZOR_ERROR("Record has negative hit number");
    return std::nullopt;
  }
  // A stored 2147483646 still gives 2147483647; a stored 2147483647 gives nothing and stays as it
  // is.
  if (number > 2147483646) return std::nullopt;
  if (!saveHitNumber(trackingId, row->cid.empty() ? clientId : row->cid, number + 1,
                     row->checkedIAdCampaign)) {
    return std::nullopt;
  }
  return ZORStringUtil::intString(number + 1);
}

bool ZORAnalyticsPropertiesStore::saveHitNumber(const std::string& trackingId,
                                                const std::string& clientId, int64_t hitNumber,
                                                bool checkedIAdCampaign) {
  if (!canWriteRow()) return false;
  // The row stays where it is: only its own page changes, not the key's
  // index.
  static const std::string* const sql = new std::string(
      std::string("UPDATE ") + kTable +
      " SET cid=?, hit_number=?, last_modified_time_since_1970=?, checked_iad_campaign=? "
      "WHERE tid=?");
  if (sqlite3_stmt* s = sqlStore_.statementForQuery(*sql)) {
    sqlite3_reset(s);
    // The chain stops at the first binding that fails, and the step is then skipped, so a
    // half-bound update never runs.
    const bool bound =
        sqlite3_bind_text(s, 1, clientId.data(), static_cast<int>(clientId.size()),
                          SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(s, 2, hitNumber) == SQLITE_OK &&
        sqlite3_bind_double(s, 3, os::Date::now().secondsSince1970) == SQLITE_OK &&
        sqlite3_bind_int64(s, 4, checkedIAdCampaign ? 1 : 0) == SQLITE_OK &&
        sqlite3_bind_text(s, 5, trackingId.data(), static_cast<int>(trackingId.size()),
                          SQLITE_STATIC) == SQLITE_OK;
    const int rc = bound ? sqlite3_step(s) : SQLITE_ERROR;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) {
      ZOR_ERROR("Failed to insert/update hit number: " + sqlStore_.errorMessage().value_or(""));
      return false;
    }
    // tid is the primary key, so a match changes exactly one row; 0 means there was none. The
    // count belongs to the last change on the connection, so no other write may come before this
    // test.
    if (sqlite3_changes(sqlStore_.database()) == 1) return true;
  }
  // No row to change (or no statement for it): the whole row is written.
  auto record = createPropertyRecord(trackingId, clientId, hitNumber, checkedIAdCampaign);
  return record && upsert(&*record, false);
}

bool ZORAnalyticsPropertiesStore::setCheckedIAdCampaignForTrackingId(
    const std::string& trackingId) {
  auto record = propertyRecordForTrackingId(trackingId);
  if (!record) {
    ZOR_ERROR("Attempted to set iAd flag for tracking ID with no record");
    return false;
  }
  // Already set: false tells the caller that this is not the first time, and nothing is written.
  if ((*record)["checked_iad_campaign"].asBool()) return false;
  (*record)["checked_iad_campaign"] = true;
  // The record read above carries the client id and hit number, so replacing the row keeps them.
  // The row already exists, hence false: the cached count still holds.
  return upsert(&*record, false);
}
