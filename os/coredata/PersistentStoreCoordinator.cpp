/*
 * Opens a SQLite file as the store of one model, and gives contexts the connection, the cached
 * statements and new primary keys. addSQLiteStore() works on a fresh StoreState: it checks the
 * file, sets the journal mode, then creates or compares the tables in a single write transaction.
 * Only after the commit does that state replace the previous store, so a failed call leaves the
 * previous one in use. Contexts share the state by pointer, and closing it clears the connection
 * for its other holders too.
 */
#include "os/coredata/PersistentStoreCoordinator.h"

#include <cinttypes>
#include <cstdio>
#include <set>

#include "os/coredata/detail/StoreState.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"
#include "os/sqlite/OwnFilesVfs.h"

namespace os::coredata {

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Table and column names cannot be bound as parameters, so they go into the SQL text in this
    // form: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Statements are finalized first, because sqlite3_close_v2() keeps a connection alive while any of
// its statements remain. Clearing both members makes a second call harmless, which happens when
// the destructor runs after an explicit close.
void StoreState::close() {
  for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
  statements.clear();
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

ErrorPtr StoreState::sqliteError(int code, const std::string& what) const {
  // sqlite3_errmsg() describes the connection's latest call, so the error has to be built before a
  // ROLLBACK or close(). Without a connection only the general text for the code is left.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (refused) {
    // The entry SQLite was refused is what the failure is about.
    RefusedFile file = std::move(*refused);
    // Clearing the entry keeps a later, unrelated error from naming this file again.
    refused.reset();
    return makeError(kSQLiteErrorDomain, code & 0xff,
                     {{kLocalizedDescriptionKey,
                       Value(what + ": " + message + ": \u201c" + file.path + "\u201d is " +
                             file.kind + ", not a file of the app's own")},
                      {"NSFilePath", Value(file.path)},
                      {kFileKindErrorKey, Value(file.kind)},
                      {kPOSIXErrorCodeKey, Value(int64_t{file.systemError})}});
  }
  // The mask reduces an extended result code to its primary one, which isCorruptionError()
  // compares: SQLITE_IOERR_READ, 266, becomes 10, SQLITE_IOERR.
  return makeError(
      kSQLiteErrorDomain, code & 0xff,
      {{kLocalizedDescriptionKey, Value(what + ": " + message)}, {"NSFilePath", Value(path)}});
}

// The statement belongs to the cache: callers reset it but must not finalize it, and it is gone
// after close(). Asking for the same text again resets the same statement, so two uses of one text
// cannot overlap.
sqlite3_stmt* StoreState::statement(std::string_view sql, ErrorPtr* error) {
  if (auto it = statements.find(sql); it != statements.end()) {
    sqlite3_reset(it->second);
    // A reset keeps the old bindings; without this, a parameter the caller leaves unbound would
    // carry the value of the previous use.
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  if (!db) {
    if (error) *error = sqliteError(SQLITE_MISUSE, "The store is closed");
    return nullptr;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = sqliteError(rc, "Cannot prepare a statement");
    sqlite3_finalize(stmt);
    return nullptr;
  }
  statements.emplace(std::string(sql), stmt);
  return stmt;
}

// Raises the entity's Z_MAX, adding its row if there is none, then reads the new value back. The
// caller's write transaction keeps other connections from changing Z_MAX between these steps. The
// entity's table must already exist, since the SQL reads its largest Z_PK.
std::optional<int64_t> StoreState::takePrimaryKeys(const std::string& entity, int64_t count,
                                                   ErrorPtr* error) {
  const std::string table = quoteIdentifier(entity);
  auto step = [&](std::string_view sql, auto bind, const char* what) -> std::optional<int64_t> {
    sqlite3_stmt* stmt = statement(sql, error);
    if (!stmt) return std::nullopt;
    bind(stmt);
    int rc = sqlite3_step(stmt);
    // A statement that returns no row, such as the UPDATE, still succeeds and answers 0; an empty
    // optional means failure only.
    std::optional<int64_t> value = int64_t{0};
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    // The column is read before this reset, which ends the row. A cached statement left in
    // mid-step would stay active on the connection.
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      if (error) *error = sqliteError(rc, std::string(what) + " " + entity);
      return std::nullopt;
    }
    return value;
  };
  auto bindCountAndName = [&](sqlite3_stmt* stmt) {
    sqlite3_bind_int64(stmt, 1, count);
    // The cached statement keeps its binding after this call returns, so SQLite is told to copy
    // the name.
    sqlite3_bind_text(stmt, 2, entity.data(), static_cast<int>(entity.size()), SQLITE_TRANSIENT);
  };
  // The keys a writer that knows no key table saved count as given out.
  if (!step("UPDATE Z_PRIMARYKEY SET Z_MAX = max(ifnull(Z_MAX, 0), (SELECT ifnull(max(Z_PK), 0) "
            "FROM " +
                table + ")) + ?1 WHERE Z_NAME = ?2",
            bindCountAndName, "Cannot take the keys of")) {
    return std::nullopt;
  }
  // SQLite counts a matched row as changed even when its value stays the same, so 0 means the
  // entity has no row yet, also when count is 0. The count must be read before another statement
  // writes. A first entity gets Z_ENT 1.
  if (sqlite3_changes(db) == 0 &&
      !step("INSERT INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES ((SELECT "
            "ifnull(max(Z_ENT), 0) + 1 FROM Z_PRIMARYKEY), ?2, 0, (SELECT ifnull(max(Z_PK), 0) "
            "FROM " +
                table + ") + ?1)",
            bindCountAndName, "Cannot take the keys of")) {
    return std::nullopt;
  }
  auto top = step(
      "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = ?1",
      [&](sqlite3_stmt* stmt) {
        sqlite3_bind_text(stmt, 1, entity.data(), static_cast<int>(entity.size()),
                          SQLITE_TRANSIENT);
      },
      "Cannot read the keys of");
  if (!top) return std::nullopt;
  // With Z_MAX 7, a largest Z_PK of 9 and a count of 3, the new Z_MAX is 9 + 3 = 12 and the answer
  // is 10: the caller owns 10, 11 and 12.
  return *top - count + 1;
}

namespace {

// These words are written into new tables and later compared with the types the file declares, so
// changing one makes existing files incompatible.
const char* columnType(int64_t attributeType) {
  switch (attributeType) {
    case kInteger64AttributeType:
      return "INTEGER";
    case kStringAttributeType:
      return "TEXT";
    case kDateAttributeType:
      return "REAL";
    default:
      return "BLOB";
  }
}

// Spreads 128 random bits over groups of 8, 4, 4, 4 and 12 hex digits: the first three come from
// a, the last two from b. The 36 characters and the ending NUL fit the buffer, and digits and
// dashes need no escaping in the INSERT that stores them.
std::string newStoreIdentifier() {
  uint64_t a = dispatch::random64(), b = dispatch::random64();
  char text[40];
  snprintf(text, sizeof text, "%08" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%04" PRIX64 "-%012" PRIX64,
           uint64_t{a >> 32}, uint64_t{(a >> 16) & 0xffff}, uint64_t{a & 0xffff}, uint64_t{b >> 48},
           uint64_t{b & 0xffffffffffffULL});
  return text;
}

// Runs one statement without results; the SQLite code.
int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

PersistentStoreCoordinator::PersistentStoreCoordinator(ManagedObjectModelPtr model)
    : model_(std::move(model)) {}

PersistentStoreCoordinator::~PersistentStoreCoordinator() {
  removeStore();
}

bool PersistentStoreCoordinator::hasStore() const {
  return store_ && store_->db;
}

const std::string& PersistentStoreCoordinator::storePath() const {
  return path_;
}

void PersistentStoreCoordinator::removeStore() {
  // Dropping the pointer alone would leave the file open for as long as a context still shares the
  // state. The path is kept, so storePath() still answers it afterwards.
  if (store_) store_->close();
  store_.reset();
}

bool PersistentStoreCoordinator::isCorruptionError(const ErrorPtr& error) {
  return error && error->domain == kSQLiteErrorDomain &&
         (error->code == SQLITE_CORRUPT || error->code == SQLITE_NOTADB);
}

bool PersistentStoreCoordinator::addSQLiteStore(const std::string& path, ErrorPtr* error) {
  auto state = std::make_shared<StoreState>();
  state->path = path;
  state->model = model_;
  auto fail = [&](int code, const std::string& what) {
    // The message comes from the connection, so it is taken before close() clears it.
    if (error) *error = state->sqliteError(code, what);
    state->close();
    return false;
  };
  // Through the file layer that opens only the store's own files: SQLite
  // opens its side files by name whenever it needs them.
  int rc = sqlite::openOwnDatabase(
      path, &state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) return fail(rc, "Cannot open the store");
  // The state outlives the connection, which is closed before it.
  sqlite::setRefusalHandler(state->db, [raw = state.get()](const sqlite::Refusal& r) {
    // Only records the refusal; sqliteError() adds it to the next error it builds.
    raw->refused = StoreState::RefusedFile{r.path, r.kind, r.systemError};
  });
  // Another process may hold the file for a moment; longer than that counts
  // as busy and is reported, never taken for damage.
  sqlite3_busy_timeout(state->db, 1000);

  sqlite3_stmt* check = nullptr;
  rc = sqlite3_prepare_v2(state->db, "PRAGMA quick_check", -1, &check, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(check);
    return fail(rc, "Cannot check the store");
  }
  std::string report;
  bool first = true;
  // A sound file gives the single row "ok", otherwise there is one row per problem, joined here by
  // line breaks. SQLite's text is valid only until the next step, so it is copied at once.
  while ((rc = sqlite3_step(check)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(check, 0);
    if (!first) report += '\n';
    report += text ? reinterpret_cast<const char*>(text) : "";
    first = false;
  }
  sqlite3_finalize(check);
  // A check that stopped early keeps its own code, such as busy, so that it is not mistaken for
  // damage.
  if (rc != SQLITE_DONE) return fail(rc, "Cannot check the store");
  if (report != "ok") {
    if (error) {
      *error = makeError(kSQLiteErrorDomain, SQLITE_CORRUPT,
                         {{kLocalizedDescriptionKey, Value("The store failed its quick check")},
                          {"NSSQLiteQuickCheck", Value(report)},
                          {"NSFilePath", Value(path)}});
    }
    state->close();
    return false;
  }

  sqlite3_stmt* wal = nullptr;
  rc = sqlite3_prepare_v2(state->db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(wal);
  sqlite3_finalize(wal);
  if (rc != SQLITE_ROW) return fail(rc, "Cannot set the journal mode");
  // In WAL mode, NORMAL does not sync at each commit: commits survive a killed process, but a
  // power loss may take back the latest ones.
  if ((rc = exec(state->db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) {
    return fail(rc, "Cannot set the synchronous mode");
  }

  // IMMEDIATE takes the write lock before the tables are read, so two processes opening a new file
  // cannot both find them missing.
  if ((rc = exec(state->db, "BEGIN IMMEDIATE")) != SQLITE_OK) {
    return fail(rc, "Cannot start the schema transaction");
  }
  auto rollbackFail = [&](int code, const std::string& what) {
    // Built before the ROLLBACK, which would replace the connection's message.
    ErrorPtr e = state->sqliteError(code, what);
    exec(state->db, "ROLLBACK");
    if (error) *error = e;
    state->close();
    return false;
  };
  if ((rc = exec(state->db, "CREATE TABLE IF NOT EXISTS Z_METADATA (Z_UUID TEXT NOT NULL)")) !=
      SQLITE_OK) {
    return rollbackFail(rc, "Cannot create the metadata table");
  }
  // The key table: one row per entity, Z_MAX its largest key given out.
  if ((rc = exec(state->db,
                 "CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME "
                 "VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)")) != SQLITE_OK) {
    return rollbackFail(rc, "Cannot create the key table");
  }
  {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(state->db, "SELECT Z_UUID FROM Z_METADATA LIMIT 1", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      state->identifier = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rollbackFail(rc, "Cannot read the metadata");
    // A metadata table without a row ends in SQLITE_DONE and leaves the identifier empty, so a new
    // one is written; later opens read that one back.
    if (state->identifier.empty()) {
      state->identifier = newStoreIdentifier();
      if ((rc = exec(state->db, "INSERT INTO Z_METADATA (Z_UUID) VALUES ('" + state->identifier +
                                    "')")) != SQLITE_OK) {
        return rollbackFail(rc, "Cannot write the metadata");
      }
    }
  }

  for (const EntityDescription& entity : model_->entities()) {
    const std::string table = quoteIdentifier(entity.name);
    // The table's columns as the file has them.
    std::map<std::string, std::string> columns;
    sqlite3_stmt* info = nullptr;
    rc = sqlite3_prepare_v2(state->db, ("PRAGMA table_info(" + table + ")").c_str(), -1, &info,
                            nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(info);
      return rollbackFail(rc, "Cannot read the table of " + entity.name);
    }
    while ((rc = sqlite3_step(info)) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(info, i);
        return std::string(t ? reinterpret_cast<const char*>(t) : "");
      };
      // In table_info rows, column 1 is the name and column 2 the declared type.
      columns[text(1)] = text(2);
    }
    sqlite3_finalize(info);
    if (rc != SQLITE_DONE) return rollbackFail(rc, "Cannot read the table of " + entity.name);

    // table_info gives no rows, and no error, for a table that does not exist, so an empty map
    // means the table has to be created.
    if (columns.empty()) {
      // An entity Hit with timestamp (900) and parameters (1800) gives "Hit" (Z_PK INTEGER PRIMARY
      // KEY, "timestamp" REAL, "parameters" BLOB). The optional flag is not part of the schema.
      std::string sql = "CREATE TABLE " + table + " (Z_PK INTEGER PRIMARY KEY";
      for (const auto& a : entity.properties) {
        sql += ", " + quoteIdentifier(a.name) + " " + columnType(a.attributeType);
      }
      sql += ")";
      if ((rc = exec(state->db, sql)) != SQLITE_OK) {
        return rollbackFail(rc, "Cannot create the table of " + entity.name);
      }
      for (const auto& a : entity.properties) {
        if (!a.indexed) continue;
        std::string index = quoteIdentifier("Z_" + entity.name + "_" + a.name);
        if ((rc = exec(state->db, "CREATE INDEX IF NOT EXISTS " + index + " ON " + table + " (" +
                                      quoteIdentifier(a.name) + ")")) != SQLITE_OK) {
          return rollbackFail(rc, "Cannot create an index of " + entity.name);
        }
      }
    } else {
      // Attribute names are unique, so an equal count with each name found means the same set: two
      // attributes need exactly three columns. Column order, indexes and the optional flag are not
      // compared.
      bool compatible = columns.size() == entity.properties.size() + 1 && columns.count("Z_PK");
      for (const auto& a : entity.properties) {
        auto it = columns.find(a.name);
        if (it == columns.end() || it->second != columnType(a.attributeType)) compatible = false;
      }
      if (!compatible) {
        // SQLite reported no failure here, so the error is built by hand instead of through
        // rollbackFail(). The rollback also takes back tables created for earlier entities in this
        // call.
        exec(state->db, "ROLLBACK");
        if (error) {
          *error = makeError(kCocoaErrorDomain, kIncompatibleStoreError,
                             {{kLocalizedDescriptionKey,
                               Value("The model used to open the store is incompatible with "
                                     "the one used to create the store (entity " +
                                     entity.name + ")")},
                              {"NSFilePath", Value(path)}});
        }
        state->close();
        return false;
      }
    }
    // A file from before the key table gains the entity's row here.
    ErrorPtr keyError;
    // A count of 0 hands out no key but still adds a missing row, or lifts Z_MAX to the table's
    // largest Z_PK. It runs after the table is known to exist, and only success matters, not the
    // number.
    if (!state->takePrimaryKeys(entity.name, 0, &keyError)) {
      exec(state->db, "ROLLBACK");
      if (error) *error = keyError;
      state->close();
      return false;
    }
  }
  if ((rc = exec(state->db, "COMMIT")) != SQLITE_OK) {
    // A COMMIT that fails as busy leaves the transaction open, so it is rolled back like the other
    // failures.
    return rollbackFail(rc, "Cannot commit the schema");
  }
  // The previous store is closed only now, when nothing can fail any more.
  removeStore();
  store_ = std::move(state);
  path_ = path;
  return true;
}

}  // namespace os::coredata
