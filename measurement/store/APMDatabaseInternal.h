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
#include <limits>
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

inline constexpr const char* kAppMetadataTable = "app_metadata";
inline constexpr const char* kRawEventsMetadataTable = "raw_events_metadata";
inline constexpr const char* kRawEventsTable = "raw_events";
inline constexpr const char* kEventsTable = "events";
inline constexpr const char* kUserAttributesTable = "user_attributes";
inline constexpr const char* kQueueTable = "queue";
inline constexpr const char* kPurchaseTransactionsTable = "purchase_transactions";

inline constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

APMMonitor& monitor();
double nowSeconds();

// The column's value, or null when absent or NULL.
const os::Value* column(const APMSqliteRecord& row, const char* name);
int32_t int32Column(const APMSqliteRecord& row, const char* name, int32_t fallback);
double doubleColumn(const APMSqliteRecord& row, const char* name, double fallback);
// The column's bytes when it holds non-empty data, else null.
const os::Data* dataColumn(const APMSqliteRecord& row, const char* name);

// The message's encoding, or nothing when it is empty or cannot be made.
std::optional<os::Data> encodedMessage(const NANOMessageBase& message);

// The app metadata row of an object (the one row, "rowid" 1).
std::optional<APMSqliteRecord> appMetadataRecord(const APMAppMetadata& metadata);

// The first object of a read, or null when the read failed or found none.
template <class T>
std::shared_ptr<T> firstOf(const std::optional<std::vector<std::shared_ptr<T>>>& objects) {
  return objects && !objects->empty() ? objects->front() : nullptr;
}

// Logs (level 4) that a row mapper was handed no object; the caller goes on
// and fails with its own error.
void warnIfMissing(const void* object, int64_t code, const char* description);

}  // namespace apm_database
