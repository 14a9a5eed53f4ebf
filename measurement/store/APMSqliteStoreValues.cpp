// Values: binding the engine's values to a statement's parameters and
// reading a column back as a value.
#include <sqlite3.h>

#include "measurement/runtime/APMError.h"
#include "measurement/store/APMSqliteStore.h"

namespace {

// Binds one value; `destructor` says whether SQLite copies text and blobs.
int bindValue(sqlite3_stmt* statement, int index, const os::Value& value,
              sqlite3_destructor_type destructor) {
  // SQLite binds NULL when given a null pointer, and the data pointer of an empty container may be
  // null. This byte lends a valid address for a length of zero, and being static it needs no copy.
  static const char kEmpty[1] = {0};
  switch (value.type()) {
    case os::Value::Type::Data: {
      const os::Data& data = *value.getData();
      // An empty blob is still a blob, not NULL.
      const void* bytes = data.empty() ? static_cast<const void*>(kEmpty) : data.data();
      return sqlite3_bind_blob64(statement, index, bytes, data.size(),
                                 data.empty() ? SQLITE_STATIC : destructor);
    }
    case os::Value::Type::Double:
      // SQLite stores a NaN as NULL.
      return sqlite3_bind_double(statement, index, value.asDouble());
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Boolean:
      // An unsigned number keeps its 64 bits, as the platform's numbers do.
      return sqlite3_bind_int64(statement, index,
                                value.type() == os::Value::Type::Unsigned
                                    ? static_cast<int64_t>(value.asUInt64())
                                    : value.asInt64());
    case os::Value::Type::String: {
      const std::string& text = *value.getString();
      // The length is passed along, so text with a zero byte inside is bound whole.
      return sqlite3_bind_text64(statement, index, text.data(), text.size(), destructor,
                                 SQLITE_UTF8);
    }
    case os::Value::Type::Null:
      return sqlite3_bind_null(statement, index);
    default:
      return SQLITE_MISMATCH;
  }
}

}  // namespace

bool APMSqliteStore::bindValues(const os::Array& values, sqlite3_stmt* statement,
                                os::ErrorPtr* error) {
  if (statement == nullptr) {
    APMMakeErrorWithCode(error, 1, "Failed to bind to NULL statement");
    return false;
  }
  // Parameters beyond the given values are thus NULL instead of keeping what an earlier run bound.
  // The statement must not be in the middle of a run, since SQLite refuses to bind then.
  sqlite3_clear_bindings(statement);
  bool ok = true;
  int index = 1;
  for (const auto& value : values) {
    // Copied: the values of an update are gone before the step.
    if (bindValue(statement, index, value, SQLITE_TRANSIENT) != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
    // SQLite counts parameters from 1. The index moves on after a failure too, so later values
    // still meet their own placeholders, and one failure is enough for a false result.
    ++index;
  }
  return ok;
}

// Binds by position in the record's own order and ignores the column names, so the statement must
// list its placeholders in that order. Text and blobs are not copied: the record has to stay alive
// and unchanged until the statement has run.
bool APMSqliteStore::bindRecordValues(const APMSqliteRecord& record, sqlite3_stmt* statement,
                                      os::ErrorPtr* error) {
  bool ok = true;
  int index = 1;
  for (const auto& [column, value] : record) {
    if (bindValue(statement, index, value, SQLITE_STATIC) != SQLITE_OK) {
      setDatabaseError(error, "bind values");
      ok = false;
    }
    ++index;
  }
  return ok;
}

// Columns count from 0, unlike parameters. An SQL NULL answers a null value, while no value at all
// means a null statement or a column that gave nothing usable.
std::optional<os::Value> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (statement == nullptr) return std::nullopt;
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return os::Value(static_cast<int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return os::Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(statement, column);
      // Asked for after the text, because fetching the text may convert it and change its length.
      int length = sqlite3_column_bytes(statement, column);
      return os::Value(std::string(reinterpret_cast<const char*>(text), length));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      int length = sqlite3_column_bytes(statement, column);
      // SQLite gives a null pointer for a blob of length zero, so an empty blob answers nothing.
      if (length <= 0 || bytes == nullptr) return std::nullopt;
      return os::Value(os::Data(bytes, bytes + length));
    }
    case SQLITE_NULL:
      return os::Value();
    default:
      return std::nullopt;
  }
}
