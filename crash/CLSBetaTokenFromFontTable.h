// CLSBetaTokenFromFontTable: the beta distribution token a tester's build
// carries in the 'CRSH' table of its font "Dozedudezar" (one of the app's
// own fonts, read through the platform's font class, os/runtime/FontTable.h).
//
// The table is a 32-bit big-endian version (1), a 32-bit big-endian length
// and that many bytes of ASCII text; the token is "2:" followed by the text.
// No font, no table, another version, a length past the table's end, or
// text that is not printable ASCII (the token goes into a request header)
// answer nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

std::optional<std::string> CLSBetaTokenFromFontTable();
// The token from a table's bytes (the rules above).
std::optional<std::string> CLSBetaTokenFromTableData(const std::vector<uint8_t>& table);
