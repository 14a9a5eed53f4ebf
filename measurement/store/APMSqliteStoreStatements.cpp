// Statements: preparing one statement, the cache of prepared statements
// (found again by their text, reset and unbound after use), and running a
// statement that answers no rows.
#include <sqlite3.h>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"
#include "measurement/store/APMSqliteStoreInternal.h"

using apm_sqlite_store::checkArguments;
using apm_sqlite_store::containsNoCase;
using apm_sqlite_store::storeMonitor;

sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query, os::ErrorPtr* error) {
  return statementForQuery(query, os::Array{}, error);
}

// Whoever gets the statement must give it back through cleanUpStatement() with the same query
// text, which decides between reset and finalize. Equal cached texts share one statement, so it
// must not be requested again while its rows are still being read.
sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query,
                                                const os::Array& parameterValues,
                                                os::ErrorPtr* error) {
  sqlite3_stmt* statement = nullptr;
  auto cached = statementCache_.find(query);
  if (cached != statementCache_.end()) {
    statement = cached->second;
  } else {
    if (sqliteHandle_ == nullptr) {
      APMMakeErrorWithCode(error, 2, "Statement for query failed. Database not open.");
      return nullptr;
    }
    bool cache;
    if (query.find('?') != std::string::npos) {
      if (parameterValues.empty()) {
        APMMakeErrorWithCode(error, 1, "Received empty parameters");
        return nullptr;
      }
      cache = true;
    } else {
      cache = !containsNoCase(query, "WHERE");
    }
    statement = prepareSQL(query, error);
    if (statement == nullptr) return nullptr;
    if (cache) statementCache_.emplace(query, statement);
  }
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    // The caller gets null and cannot clean up, so the statement is put back or finalized here.
    cleanUpStatement(statement, query);
    return nullptr;
  }
  return statement;
}

void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
  if (statement == nullptr) return;
  auto cached = statementCache_.find(query);
  if (cached != statementCache_.end()) {
    if (cached->second != statement) {
      storeMonitor().logWithLevel(4, 34016, "Statement is not the same one in the cache");
    }
    sqlite3_reset(statement);
    // sqlite3_reset() keeps the bindings, so they are cleared separately; otherwise the next user
    // of this text could run with old values.
    sqlite3_clear_bindings(statement);
  } else {
    sqlite3_finalize(statement);
  }
}

sqlite3_stmt* APMSqliteStore::prepareSQL(const std::string& sql, os::ErrorPtr* error) {
  if (!checkArguments({{sql.empty(), "Received empty SQL string to prepare"}}, sqliteHandle_,
                      "Prepare SQL failed. Database not open.", error)) {
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(sqliteHandle_, sql.c_str(), -1, &statement, &tail);
  if (rc != SQLITE_OK) {
    setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  // The tail points behind the first statement, and a single character left there is refused, even
  // a blank: "SELECT 1;" passes, "SELECT 1; " does not.
  if (tail != nullptr && *tail != '\0') {
    sqlite3_finalize(statement);
    APMMakeErrorWithCode(error, 1, "Query contained more than one SQL statement.");
    return nullptr;
  }
  return statement;
}

bool APMSqliteStore::executeSQL(const std::string& sql, os::ErrorPtr* error) {
  if (!checkArguments({{sql.empty(), "Received empty SQL string to execute"}}, sqliteHandle_,
                      "Execute SQL failed. Database not open.", error)) {
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (statement == nullptr) return false;
  return executeSQLStatement(statement, error);
}

// Takes over the statement: when it is not null it is finalized on each path, so the caller must
// not touch it afterwards.
bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, os::ErrorPtr* error) {
  if (statement == nullptr) {
    APMMakeErrorWithCode(error, 1, "Execute SQL statement failed. Statement is NULL.");
    return false;
  }
  if (sqliteHandle_ == nullptr) {
    sqlite3_finalize(statement);
    APMMakeErrorWithCode(error, 2, "Execute SQL statement failed. Database not open.");
    return false;
  }
  // Stepped once only, so a statement that answers a row gives SQLITE_ROW and counts as failed.
  bool done = sqlite3_step(statement) == SQLITE_DONE;
  // Tables may have been made, renamed, refilled or dropped.
  forgetRowCounts();
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

// SQLite does not fully close a connection while prepared statements remain, so the query, upsert
// and update statements all go. Pointers obtained from them earlier are invalid afterwards.
void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [sql, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
  for (auto& known : upsertStatements_) sqlite3_finalize(known.statement);
  upsertStatements_.clear();
  for (auto& known : updateStatements_) sqlite3_finalize(known.statement);
  updateStatements_.clear();
}
