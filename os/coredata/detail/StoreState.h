// Internal to os/coredata: the open SQLite store shared by a coordinator and
// its contexts.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/coredata/ManagedObjectModel.h"
#include "os/foundation/Error.h"

namespace os::coredata {

struct StoreState {
  sqlite3* db = nullptr;
  ManagedObjectModelPtr model;
  std::string path;
  std::string identifier;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;
  // Per entity name, the text of its insert statement.
  std::map<std::string, std::string, std::less<>> insertSql;
  // Per entity name, keys the file gave this store in a committed
  // transaction and not handed out yet: [first, end). Keys of a block that
  // are never handed out are never used.
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> reservedKeys;

  // The last file SQLite's file layer refused the connection (an entry
  // that is not the store's own at its path or at a side file), until an
  // error names it.
  struct RefusedFile {
    std::string path;
    std::string kind;
    int systemError = 0;
  };
  mutable std::optional<RefusedFile> refused;

  ~StoreState() { close(); }
  void close();
  // The cached statement for the text, prepared on first use; nullptr (and
  // the error) when it does not prepare.
  sqlite3_stmt* statement(std::string_view sql, ErrorPtr* error);
  ErrorPtr sqliteError(int code, const std::string& what) const;
  // Inside the caller's write transaction: takes `count` new primary keys of
  // `entity` from the file's key table (Z_PRIMARYKEY, whose Z_MAX is the
  // largest key ever given out and never below the largest key in the
  // entity's table), so that no other connection, of this process or
  // another, is given the same ones. Answers the first of them (the entity's
  // Z_MAX plus one when `count` is 0), or nothing with the error.
  std::optional<int64_t> takePrimaryKeys(const std::string& entity, int64_t count, ErrorPtr* error);
};

// Quotes an identifier for SQL ("name" with inner quotes doubled).
std::string quoteIdentifier(std::string_view name);

}  // namespace os::coredata
