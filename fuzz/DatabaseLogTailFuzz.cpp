// Fuzzes the disk cache's scan of a LevelDB log for a record cut off at its
// end (the damage LevelDB's open passes over without a word).
//
// Input: the bytes of a log file.
// Checks: the scan never reads outside the bytes; the bytes it calls cut
// off are part of the input, and the log without them scans as whole.
#include <cstdlib>
#include <string_view>

#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "fuzz/FuzzTarget.h"

MORVI_FUZZ_TARGET(database_log_tail) {
  const std::string_view log = morvi_fuzz::text(data, size);
  const std::optional<size_t> cut = FCacheRepair::cutOffTailBytes(log);
  if (!cut || *cut == 0) return 0;
  if (*cut > log.size()) std::abort();
  const std::optional<size_t> rest = FCacheRepair::cutOffTailBytes(log.substr(0, log.size() - *cut));
  if (rest != size_t{0}) std::abort();
  return 0;
}
