// FWritesAccess: what the disk cache's helpers (the owed removals, the
// legacy migration) may ask of the writes database the engine holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Rudivoze/Database/persistence/APLevelDB.h"

class FWritesAccess {
 public:
  // The open database, or null while the cache is closed.
  virtual std::shared_ptr<APLevelDB> readableWrites() = 0;
  // The database to write to, opened again first when needed; null with
  // the reason when it cannot be written now.
  virtual std::shared_ptr<APLevelDB> writableWrites(std::string* why) = 0;
  // Commits a batch on it; a failed one marks it for opening again.
  virtual bool commitWrites(APLevelDB& db, APLevelDBWriteBatch& batch, std::string* why) = 0;
  // Stores a pending write's record (with what is owed).
  virtual bool storeWriteRecord(const std::string& json, int64_t writeId, std::string* why) = 0;
  virtual bool isClosed() const = 0;

 protected:
  ~FWritesAccess() = default;
};
