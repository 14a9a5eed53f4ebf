/*
 * Defines the order of child keys and a set of conversions: database URLs to connection data and
 * path, statuses to errors, numbers to hex text, long strings to pieces. compareKey() settles the
 * sentinels first, then int-like keys through tryParseIntKey(), and leaves the rest to
 * compareLiteral(). The function objects and shared comparators forward to one of these two
 * orders. parseUrl() checks the host, builds an FRepoInfo and sends the path text through
 * decodePath(). The counter behind LUIDGenerator() lives in the singleton, which like the
 * sentinels and comparators is made on first use.
 */
#include "Rudivoze/Database/utilities/FUtilities.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "Rudivoze/Database/utilities/FAtomicNumber.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FStringUtilities.h"
#include "os/dispatch/Dispatch.h"

namespace {

// The sentinels end in a byte that never occurs in UTF-8 text, so no key can
// hold the same bytes. Made on first use (other static objects may ask).
const std::string& minNameText() {
  // Never destroyed: work still running at exit may use it.
  static const std::string* text = new std::string(std::string("[MIN_NAME]") + '\xFF');
  return *text;
}
const std::string& maxNameText() {
  // Never destroyed: work still running at exit may use it.
  static const std::string* text = new std::string(std::string("[MAX_NAME]") + '\xFF');
  return *text;
}
// Ten visible characters plus the final 0xFF byte. It must follow any change to the sentinel
// texts, or isMinName() and isMaxName() stop matching.
constexpr size_t kSentinelSize = 11;

bool isSupplementaryLead(unsigned char c) {
  return c >= 0xF0 && c <= 0xF4;
}
// In UTF-8, U+E000..U+FFFF are exactly the characters whose first byte is 0xEE or 0xEF.
bool isHighBmpLead(unsigned char c) {
  return c == 0xEE || c == 0xEF;
}

// Literal order of UTF-16 code units over UTF-8 text. Byte order equals code
// point order; the two differ only where a character of U+E000..U+FFFF meets
// one above U+FFFF, whose leading surrogate sorts first in UTF-16.
int compareLiteral(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  // Compared as unsigned because a signed char would sort bytes from 0x80 up before ASCII.
  unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  // U+10000 (F0 90 80 80) against U+E000 (EE 80 80): bytes would put U+E000 first, but in UTF-16
  // the surrogate D800 is below E000, so the answer is -1. If the texts first differ inside a
  // character, both bytes are continuation bytes and neither exception applies.
  if (isSupplementaryLead(ca) && isHighBmpLead(cb)) return -1;
  if (isHighBmpLead(ca) && isSupplementaryLead(cb)) return 1;
  return ca < cb ? -1 : 1;
}

}  // namespace

int FKeyCompare::operator()(std::string_view a, std::string_view b) const {
  return FUtilities::compareKey(a, b);
}

int FStringCompare::operator()(std::string_view a, std::string_view b) const {
  return compareLiteral(a, b);
}

FUtilities::FUtilities() : localUid_(std::make_unique<FAtomicNumber>()) {}

FUtilities& FUtilities::singleton() {
  // Never destroyed: work still running at exit may use it.
  static FUtilities* instance = new FUtilities();
  return *instance;
}

bool FUtilities::tryParseIntKey(std::string_view key, int32_t* value) {
  const size_t n = key.size();
  // Eleven characters are enough for "-2147483648", and so few digits cannot overflow the 64-bit
  // sum below. Leading zeros pass: "007" is 7.
  if (n == 0 || n > 11) return false;
  size_t i = 0;
  bool negative = false;
  if (key[0] == '-') {
    if (n == 1) return false;
    negative = true;
    i = 1;
  }
  int64_t v = 0;
  for (; i < n; ++i) {
    char c = key[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (negative) v = -v;
  // The range is tested after the sign is applied, so "-2147483648" is int-like while "2147483648"
  // is not and sorts as text. On failure *value is left untouched.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

int FUtilities::compareKey(std::string_view a, std::string_view b) {
  // The same bytes at the same address are equal, which saves the sentinel and integer tests.
  if (a.data() == b.data() && a.size() == b.size()) return 0;
  const bool aMin = isMinName(a), bMax = isMaxName(b), bMin = isMinName(b), aMax = isMaxName(a);
  if (aMin || bMax || bMin || aMax) {
    // Equal sentinels must be caught before the next line, which would otherwise answer -1 for MIN
    // against MIN.
    if ((aMin && bMin) || (aMax && bMax)) return 0;
    if (aMin || bMax) return -1;
    return 1;
  }
  // Int-like keys come before all other ordinary keys: "2" < "10" < "a". On equal value the
  // shorter text wins, so "1" < "01", and different keys never compare as 0.
  int32_t ia = 0, ib = 0;
  const bool aInt = tryParseIntKey(a, &ia), bInt = tryParseIntKey(b, &ib);
  if (aInt && bInt) {
    if (ia != ib) return ia < ib ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal value and length ("-0" and "00") are still different keys.
    return compareLiteral(a, b);
  }
  if (aInt) return -1;
  if (bInt) return 1;
  return compareLiteral(a, b);
}

const FKeyComparator& FUtilities::keyComparator() {
  // Never destroyed: work still running at exit may use it.
  static const FKeyComparator* comparator = new FKeyComparator(
      [](const std::string& a, const std::string& b) { return compareKey(a, b); });
  return *comparator;
}

const FKeyComparator& FUtilities::stringComparator() {
  // Never destroyed: work still running at exit may use it.
  static const FKeyComparator* comparator = new FKeyComparator(
      [](const std::string& a, const std::string& b) { return compareLiteral(a, b); });
  return *comparator;
}

const std::string& FUtilities::minName() {
  return minNameText();
}
const std::string& FUtilities::maxName() {
  return maxNameText();
}
bool FUtilities::isMinName(std::string_view key) {
  return key.size() == kSentinelSize && key == minNameText();
}
bool FUtilities::isMaxName(std::string_view key) {
  return key.size() == kSentinelSize && key == maxNameText();
}

void FUtilities::setLoggingEnabled(bool enabled) {
  FFSetLoggingEnabled(enabled);
}
bool FUtilities::getLoggingEnabled() {
  return FFIsLoggingEnabled(1);
}

uint64_t FUtilities::LUIDGenerator() {
  return singleton().localUid_->getAndIncrement();
}

FParsedUrl FUtilities::parseUrl(std::string_view url) {
  std::string_view scheme, rest = url;
  size_t slashes = url.find("//");
  if (slashes != std::string_view::npos) {
    scheme = url.substr(0, slashes == 0 ? 0 : slashes - 1);
    rest = url.substr(slashes + 2);
  }
  size_t slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string_view pathText = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Exactly two dots are required: "ns.example.com:9000" passes, while "localhost:9000" and
  // "a.b.c.com" raise.
  size_t firstDot = host.find('.');
  size_t secondDot = firstDot == std::string::npos ? firstDot : host.find('.', firstDot + 1);
  if (firstDot == std::string::npos || secondDot == std::string::npos ||
      host.find('.', secondDot + 1) != std::string::npos) {
    os::raise("No Rudivoze database specified.", "No Rudivoze database found for input: %.*s",
              static_cast<int>(url.size()), url.data());
  }
  bool secure = true;
  if (host.find(':', secondDot + 1) != std::string::npos) {
    std::string lowered(scheme);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    secure = lowered == "https" || lowered == "wss";
  }
  std::string ns = host.substr(0, firstDot);
  FParsedUrl parsed;
  parsed.repoInfo = std::make_shared<FRepoInfo>(host, secure, ns);
  std::string rooted(1, '/');
  rooted += pathText;
  parsed.path = std::make_shared<const FPath>(decodePath(rooted));
  // The gate is tested first so that the strings for the message are built only when logging is
  // on.
  if (FFIsLoggingEnabled(1)) {
    std::string input(url);
    FFDebug("I-RDB095002", "---> Parsed (%s) to: (%s,%s); ns=(%s); path=(%s)", input.c_str(),
            parsed.repoInfo->description().c_str(), parsed.repoInfo->connectionURL().c_str(),
            ns.c_str(), parsed.path->toString().c_str());
  }
  return parsed;
}

std::string FUtilities::decodePath(std::string_view path) {
  std::string out;
  size_t start = 0;
  // The bound includes path.size() because start may land there after a trailing slash; that pass
  // adds nothing and moves start past the end. "a//b%20c/" becomes "/a/b c".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      out += '/';
      out += FStringUtilities::urlDecoded(path.substr(start, slash - start));
    }
    start = slash + 1;
  }
  return out.empty() ? "/" : out;
}

const char* FUtilities::getJavascriptType(const os::Value& value) {
  switch (value.type()) {
    case os::Value::Type::Dictionary:
      return "object";
    case os::Value::Type::String:
      return "string";
    case os::Value::Type::Boolean:
      return "boolean";
    case os::Value::Type::Integer:
    case os::Value::Type::Unsigned:
    case os::Value::Type::Double:
      return "number";
    default:
      return "null";
  }
}

os::ErrorPtr FUtilities::errorForStatus(std::string_view status,
                                        const std::optional<std::string>& reason) {
  if (status == "ok") return nullptr;
  int64_t code = 9999;
  std::string message(status);
  if (status == "permission_denied") {
    code = 1;
    message = "Permission Denied";
  } else if (status == "unavailable") {
    code = 2;
    message = "Service is unavailable";
  } else if (status == "write_canceled") {
    code = 3;
    message = "Write cancelled by user";
  }
  // A reason replaces the text but not the code: "permission_denied" with reason "x" gives code 1
  // and message "x". An unlisted status keeps the default code and serves as its own message.
  if (reason) message = *reason;
  os::Dictionary info;
  info[os::kLocalizedDescriptionKey] = os::Value(message);
  return os::makeError(kFRudivozeDatabaseErrorDomain, code, std::move(info));
}

std::optional<int64_t> FUtilities::intForString(std::string_view string) {
  if (string.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : string) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests v * 10 + digit against INT64_MAX without computing it. With v at 922337203685477580, a
    // 7 still fits and gives INT64_MAX, while an 8 lowers the limit to 922337203685477579 and is
    // refused.
    if (v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(v);
}

void FUtilities::appendIeee754String(double number, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof bits);
  char text[16];
  // Filling from the end puts the most significant digit first whatever the machine's byte order:
  // 1.0 gives "3ff0000000000000". Zero and negative zero give different texts, as the sign bit is
  // kept.
  for (int i = 15; i >= 0; --i) {
    text[i] = kHex[bits & 15];
    bits >>= 4;
  }
  out.append(text, 16);
}

std::string FUtilities::ieee754StringForNumber(double number) {
  std::string out;
  appendIeee754String(number, out);
  return out;
}

std::vector<std::string> FUtilities::splitString(std::string_view string, size_t maxSize) {
  // Walk UTF-8 characters counting UTF-16 units. A surrogate pair is never cut
  // in two (each piece must stay valid text), so such a piece holds one unit
  // fewer than the maximum.
  std::vector<std::string> pieces;
  if (maxSize == 0) maxSize = 1;
  size_t start = 0, units = 0, i = 0;
  while (i < string.size()) {
    unsigned char c = static_cast<unsigned char>(string[i]);
    size_t bytes = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && c < 0xC0) bytes = 1;  // stray continuation byte
    // A character cut off by the end of the text is shortened to the bytes left, so i never passes
    // string.size().
    if (i + bytes > string.size()) bytes = string.size() - i;
    size_t charUnits = bytes == 4 ? 2 : 1;
    // units > 0 prevents empty pieces and guarantees progress: with maxSize 1, a surrogate pair
    // still forms a piece of its own. With maxSize 3, "ab" followed by a pair would need 4 units,
    // so the cut falls after "ab".
    if (units > 0 && units + charUnits > maxSize) {
      pieces.emplace_back(string.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += charUnits;
    i += bytes;
  }
  // Empty input yields one empty piece, so the result always has at least one element.
  if (start < string.size() || pieces.empty()) pieces.emplace_back(string.substr(start));
  return pieces;
}

// Scales by 1/2^32, so the largest 32-bit value, 4294967295, stays just below 1.
double FUtilities::randomDouble() {
  return static_cast<double>(os::dispatch::random32()) * (1.0 / 4294967296.0);
}
