/*
 * Fetches a named font table through the platform's font operation and turns its bytes into the
 * token text. CLSBetaTokenFromFontTable() gives up when the operation or the table is absent;
 * CLSBetaTokenFromTableData() holds the format checks.
 */
#include "crash/CLSBetaTokenFromFontTable.h"

#include "os/runtime/FontTable.h"

namespace {
constexpr uint32_t kCrashTableTag = 0x43525348;  // 'CRSH'
constexpr const char* kTokenFontName = "Dozedudezar";

uint32_t betaTokenReadBigEndian(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         uint32_t(bytes[at + 3]);
}
}  // namespace

std::optional<std::string> CLSBetaTokenFromTableData(const std::vector<uint8_t>& table) {
  if (table.size() < 8) return std::nullopt;
  if (betaTokenReadBigEndian(table, 0) != 1) return std::nullopt;
  const uint64_t length = betaTokenReadBigEndian(table, 4);
  // Compared by subtraction, which cannot wrap because the size is at least 8: a 12-byte table
  // allows a length up to 4, and bytes after the text are ignored.
  if (length > table.size() - 8) return std::nullopt;
  std::string text(table.begin() + 8, table.begin() + 8 + static_cast<ptrdiff_t>(length));
  // The token travels in a request header: printable ASCII only.
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x7f) return std::nullopt;
  return "2:" + text;
}

std::optional<std::string> CLSBetaTokenFromFontTable() {
  auto copyTable = os::runtime::fontCopyTableOperation();
  if (!copyTable) return std::nullopt;
  auto table = copyTable(kTokenFontName, kCrashTableTag);
  if (!table) return std::nullopt;
  return CLSBetaTokenFromTableData(*table);
}
