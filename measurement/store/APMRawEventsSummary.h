// APMRawEventsSummary: what the upload schedule asks of the raw events after
// every event -- the latest event time and whether a real-time event waits
// -- kept in memory and followed through the rows the store's connection
// inserts and deletes, so that the answer costs the same however many
// events are stored.
//
// What a caller may rely on:
//  - The answers are those of "SELECT MAX(timestamp) FROM raw_events" (no
//    time without an error when there are no rows) and of "is there a row
//    with is_realtime = 1", at every moment: whatever cannot be followed (an
//    insert made other than through the store's upsert, an update, a
//    rollback, a failed statement, a table emptied at once, another
//    connection's commit, reopening) makes it read the table again.
//  - A failed read is an error, never an answer; nothing learnt from it.
//  - Not thread-safe: used from the database's queue, like the store.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>

#include "measurement/store/APMSqliteStore.h"
#include "os/foundation/Error.h"

class APMRawEventsSummary : public APMSqliteStore::RowObserver {
 public:
  // The largest timestamp of the stored raw events; nothing (without an
  // error) when there are none.
  std::optional<double> latestTimestamp(APMSqliteStore& store, os::ErrorPtr* error);
  // Whether a stored raw event is marked real-time.
  std::optional<bool> containsRealtime(APMSqliteStore& store, os::ErrorPtr* error);

  void rowInserted(int64_t rowID, const APMSqliteRecord* record) override;
  void rowUpdated(int64_t rowID) override;
  void rowDeleted(int64_t rowID) override;
  void forget() override;

 private:
  // The latest time (none: no rows) and the rows that carry it.
  bool latestKnown_ = false;
  std::optional<double> latest_;
  std::unordered_set<int64_t> rowsAtLatest_;
  // The rows marked real-time.
  bool realtimeKnown_ = false;
  std::unordered_set<int64_t> realtimeRows_;
};
