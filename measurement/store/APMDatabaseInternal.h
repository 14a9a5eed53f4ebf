// What the sections of the measurement database (APMDatabase*.cpp) share and
// no caller sees: the table names and limits, the engine's monitor and
// clock, and the readers of row columns the row mappers are built from.
//
//  - A column that is absent or NULL reads as nothing; a number column of
//    another type or out of range reads as the given fallback.
//  - Not thread-safe, like the database itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMSqliteStore.h"
#include "os/foundation/Value.h"

class APMAppMetadata;
class NANOMessageBase;

namespace apm_database {

// The table of the one app metadata row (each section names its own tables).
inline constexpr const char* kAppMetadataTable = "app_metadata";

APMMonitor& storeMonitor();
double nowSeconds();

// The column's value, or null when absent or NULL.
const os::Value* column(const APMSqliteRecord& row, const char* name);
int32_t int32Column(const APMSqliteRecord& row, const char* name, int32_t fallback);
double doubleColumn(const APMSqliteRecord& row, const char* name, double fallback);
// The column's bytes when it holds non-empty data, else null.
const os::Data* dataColumn(const APMSqliteRecord& row, const char* name);

// The message's encoding, or nothing when it is empty or cannot be made.
std::optional<os::Data> encodedMessage(const NANOMessageBase& message);

// The encoding of a message that must carry an app ID (its string field at
// `appIDSlot`): an empty encoding or a missing app ID fails with code 1 and
// the given description.
std::optional<os::Data> encodingWithAppID(const NANOMessageBase& message, int32_t appIDSlot,
                                          const char* emptyDescription,
                                          const char* noAppIDDescription, os::ErrorPtr* error);

// The app metadata row of an object (the one row, "rowid" 1).
std::optional<APMSqliteRecord> appMetadataRecord(const APMAppMetadata& metadata);

// One column a row mapper writes: its name and how the object gives its
// value. A table of them makes an object's row.
template <class T>
struct ColumnOf {
  const char* name;
  os::Value (*value)(const T& object);
};
template <class T, size_t N>
APMSqliteRecord rowOf(const T& object, const ColumnOf<T> (&columns)[N]) {
  APMSqliteRecord row;
  for (const ColumnOf<T>& c : columns) row.emplace(c.name, c.value(object));
  return row;
}

// The first object of a read, or null when the read failed or found none.
template <class T>
std::shared_ptr<T> firstOf(const std::optional<std::vector<std::shared_ptr<T>>>& objects) {
  return objects && !objects->empty() ? objects->front() : nullptr;
}

// A row mapper's refusal: logs why the object gives no row, and gives none.
std::nullopt_t noRecord(int level, int64_t code, const char* description);

// Logs (level 4) that a row mapper was handed no object; the caller goes on
// and fails with its own error.
void warnIfMissing(const void* object, int64_t code, const char* description);

}  // namespace apm_database
