// Exclusive transactions: begun, committed or rolled back around a block;
// read transactions around a block of reads.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::storeMonitor;

namespace {

// One statement that begins or ends a transaction: SQLite's result code, or
// nothing (logged with `closedCode`) when the connection is closed.
std::optional<int> runTransactionStatement(sqlite3* handle, const char* sql, int64_t closedCode,
                                           std::string_view closedMessage) {
  if (handle == nullptr) {
    storeMonitor().logWithLevel(1, closedCode, closedMessage);
    return std::nullopt;
  }
  return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr);
}

}  // namespace

bool APMSqliteStore::performTransaction(const std::function<bool()>& block) {
  if (!block) {
    storeMonitor().logWithLevel(1, 34006, "Received nil transaction block");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    storeMonitor().logWithLevel(1, 34007, "Perform transaction failed. Database not open");
    return false;
  }
  if (!beginTransaction()) {
    storeMonitor().logWithLevel(1, 34008, "Failed to begin transaction");
    return false;
  }
  bool success;
  try {
    success = block();
  } catch (...) {
    if (!rollbackTransaction()) {
      storeMonitor().logWithLevel(1, 34009, "Failed to rollback transaction after exception");
    }
    throw;
  }
  if (!success) {
    storeMonitor().logWithLevel(0, 34010, "Transaction failed");
    if (!rollbackTransaction()) {
      storeMonitor().logWithLevel(1, 34011, "Failed to rollback transaction");
    }
    return false;
  }
  if (!endTransaction()) {
    storeMonitor().logWithLevel(1, 34012, "Failed to end transaction");
    // A commit that did not happen must not leave the transaction open.
    if (sqliteHandle_ != nullptr && sqlite3_get_autocommit(sqliteHandle_) == 0) {
      rollbackTransaction();
    }
    return false;
  }
  return true;
}

bool APMSqliteStore::beginTransaction() {
  auto rc = runTransactionStatement(sqliteHandle_, "BEGIN EXCLUSIVE TRANSACTION", 34013,
                                    "Begin transaction failed. Database not open");
  if (rc && *rc != SQLITE_OK) noteFailure(*rc);
  return rc == SQLITE_OK;
}

bool APMSqliteStore::endTransaction() {
  auto rc = runTransactionStatement(sqliteHandle_, "END TRANSACTION", 34014,
                                    "End transaction failed. Database not open");
  if (rc && *rc != SQLITE_OK) noteFailure(*rc);
  return rc == SQLITE_OK;
}

bool APMSqliteStore::rollbackTransaction() {
  return runTransactionStatement(sqliteHandle_, "ROLLBACK", 34015,
                                 "Rollback transaction failed. Database not open") == SQLITE_OK;
}

bool APMSqliteStore::takesWrites() {
  if (sqliteHandle_ == nullptr || sqlite3_get_autocommit(sqliteHandle_) == 0) return false;
  auto run = [this](const std::string& sql) {
    const int rc = sqlite3_exec(sqliteHandle_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) noteFailure(rc);
    return rc == SQLITE_OK;
  };
  if (!run("BEGIN EXCLUSIVE TRANSACTION")) return false;
  int64_t version = 0;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(sqliteHandle_, "PRAGMA user_version", -1, &statement, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) version = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  bool written = rc == SQLITE_ROW;
  if (!written) noteFailure(rc);
  // Written as it is: the header page goes through the journal and back
  // into the file, as any write of the store's would.
  written =
      written && run("PRAGMA user_version = " + std::to_string(version)) && run("END TRANSACTION");
  if (!written && sqlite3_get_autocommit(sqliteHandle_) == 0) {
    sqlite3_exec(sqliteHandle_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return written;
}

void APMSqliteStore::performReadTransaction(const std::function<void()>& block) {
  if (!block) return;
  // Without a connection, or inside an open transaction, the reads run as
  // they are (and report what they meet).
  const bool own = sqliteHandle_ != nullptr && sqlite3_get_autocommit(sqliteHandle_) != 0 &&
                   sqlite3_exec(sqliteHandle_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  auto finish = [&] {
    if (!own || sqliteHandle_ == nullptr || sqlite3_get_autocommit(sqliteHandle_) != 0) return;
    if (sqlite3_exec(sqliteHandle_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(sqliteHandle_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  };
  try {
    block();
  } catch (...) {
    finish();
    throw;
  }
  finish();
}
