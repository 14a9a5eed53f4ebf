// Fuzzes the measurement engine's upload queue read back from its store: a
// row of the SQLite "queue" table, as an earlier build, a crash half-way or
// a damaged disk may have left it, read as the upload reads it.
//
// Input: byte 0 picks how the rest is stored: bit 0 set, gzip-compressed
// by us (the bytes are then the bundle's protobuf message, as the engine
// stores it); clear, as the row's data itself. Byte 1 is the row's retry
// count.
//
// Checks: no crash; each bundle read back encodes to bytes that decode
// again.
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzTarget.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMPBMeasurementBundle.h"
#include "measurement/store/APMSqliteStore.h"
#include "os/rarivu/GULDataZlib.h"

namespace fuzz_measurement_bundle {

APMDatabase& database() {
  static auto* db = [] {
    morvi_fuzz::workFolder();
    auto config = APMPersistedConfig::make("com.rarivu.measurement.fuzz");
    auto made = APMDatabase::initWithDatabaseName(kAPMDatabaseName, config);
    if (!made) std::abort();
    return new std::shared_ptr<APMDatabase>(std::move(made));
  }();
  return **db;
}

}  // namespace fuzz_measurement_bundle

MORVI_FUZZ_TARGET(measurement_bundle) {
  if (size < 2) return 0;
  APMDatabase& db = fuzz_measurement_bundle::database();
  os::Data stored(data + 2, data + size);
  if (data[0] & 1) {
    stored = gul_dataByGzippingData(stored, nullptr);
    if (stored.empty()) return 0;
  }
  const auto& store = db.sqliteStore();
  APMSqliteRecord row{{"bundle_end_timestamp", os::Value(1699999997.5)},
                      {"data", os::Value(std::move(stored))},
                      {"is_realtime", os::Value(0)},
                      {"retry_count", os::Value(int64_t{data[1]})}};
  if (!store->upsertRecord(row, "queue", nullptr)) std::abort();
  if (auto bundles = db.queryBundlesWithCountLimit(10, 1 << 20, nullptr)) {
    for (const auto& queued : *bundles) {
      if (!queued.bundle->protoBuffer()) continue;
      const os::Data encoded = *queued.bundle->protoBuffer();
      if (!APMPBMeasurementBundle::initWithBuffer(encoded)) std::abort();
    }
  }
  store->deleteAllRecordsFromTableWithName("queue", nullptr);
  return 0;
}
