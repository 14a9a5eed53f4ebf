// The raw sqlite3 reference of the measurement benchmarks: a fresh file with
// a "raw_events" table of the engine's schema, and a prepared insert of one
// row as the engine writes it.
#pragma once

#include <sqlite3.h>

#include <string>

#include "os/foundation/FileManager.h"

namespace bench_reference {

// Opens a new file at `path` (an old one is removed) with the table.
inline sqlite3* openRawEvents(const std::string& path) {
  os::FileManager::remove(path, nullptr);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db,
               "CREATE TABLE raw_events ( name TEXT NOT NULL, timestamp REAL NOT NULL, "
               "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL, is_realtime "
               "INTEGER)",
               nullptr, nullptr, nullptr);
  return db;
}

inline sqlite3_stmt* prepareInsert(sqlite3* db) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO raw_events (data, is_realtime, metadata_fingerprint, name, "
                     "timestamp) VALUES (?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  return insert;
}

// Binds, steps and resets the insert for one row.
inline void insertRow(sqlite3_stmt* insert, const uint8_t* data, size_t size,
                      const std::string& name, double timestamp) {
  sqlite3_bind_blob(insert, 1, data, static_cast<int>(size), SQLITE_STATIC);
  sqlite3_bind_int64(insert, 2, 0);
  sqlite3_bind_int64(insert, 3, 42);
  sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(insert, 5, timestamp);
  sqlite3_step(insert);
  sqlite3_reset(insert);
}

}  // namespace bench_reference
