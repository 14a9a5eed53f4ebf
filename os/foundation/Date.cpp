// Date: the clock reading and the textual forms used by logs (ISO 8601) and
// HTTP (RFC 1123 and its two legacy forms). Calendar arithmetic is done here
// rather than with timegm/strptime so results do not depend on the locale or
// the process time zone.
#include <cmath>
#include <cstdio>
#include <string_view>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

namespace os {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March here, so January and February belong to the year before and a
  // leap day comes last in its year.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted to get a floor: y = -1
  // gives -400 / 400 = era -1, and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March is 0 and 1 January is (153 * 10 + 2) / 5 = 306. The -3
  // wraps as unsigned and the sum wraps back to the month index.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01, which
  // therefore comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second, weekday;
};

Civil civilFromSeconds(int64_t secs) {
  // Floors instead of truncating, so rem stays in 0..86399 before 1970 too: secs = -1 gives day -1
  // and rem 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  Civil c{};
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  // days % 7 can be as low as -6; adding 11 keeps the sum positive and puts day 0 at 4, Thursday
  // in kDays.
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365: doe 1460 is the leap day ending
  // year 3, and (1460 - 1) / 365 gives 3 where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of daysFromCivil: mp 0 is March, and doy 306 gives 1532 / 153 = 10,
  // January.
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  return c;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12, since it indexes the table; makeDate tests the month before it calls this.
  return m == 2 && isLeap(y) ? 29 : kLen[m - 1];
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i == s.size(); }
  // Takes exactly n digits or nothing: on failure neither the position nor out changes. The
  // subtraction cannot wrap because i does not pass the end of s.
  bool digits(size_t n, unsigned& out) {
    if (s.size() - i < n) return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    out = v;
    i += n;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) == w) {
      i += w.size();
      return true;
    }
    return false;
  }
  // Answers the zero-based index of the first name that matches here as a prefix, so month callers
  // add 1. "Sun" also matches the start of "Sunday"; the separator expected next then fails.
  bool oneOf(const char* const* names, size_t count, unsigned& index) {
    for (size_t k = 0; k < count; ++k) {
      if (word(names[k])) {
        index = static_cast<unsigned>(k);
        return true;
      }
    }
    return false;
  }
};

std::optional<Date> makeDate(int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                             unsigned s, double fraction, int64_t offsetSeconds) {
  // The month is tested before daysInMonth uses it. Second 60 is let through for leap seconds, and
  // the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 60) {
    return std::nullopt;
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00 at +02:00 becomes
  // 10:00 UTC.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offsetSeconds;
  return Date{static_cast<double>(secs) + fraction};
}

// Years 0..9999 are all the text forms can hold; beyond that (or NaN) the
// integer conversions below would overflow.
bool formattable(double secs) {
  // NaN fails both comparisons and so counts as not formattable.
  return secs > -62167219200.0 && secs < 253402300800.0;
}

}  // namespace

Date Date::now() {
  return Date{dispatch::now()};
}

double Date::timeIntervalSinceNow() const {
  return secondsSince1970 - dispatch::now();
}

std::string Date::iso8601(bool fractionalSeconds) const {
  if (!formattable(secondsSince1970)) return "invalid date";
  int64_t whole;
  int millis = 0;
  if (fractionalSeconds) {
    // Rounds to whole milliseconds before splitting, so a carry reaches the seconds: 1.9996
    // becomes 2000 ms, that is second 2 and 000, not second 1 and 1000.
    auto ms = static_cast<int64_t>(std::llround(secondsSince1970 * 1000.0));
    // Floors again, which keeps millis in 0..999: -250 ms gives whole = -1 and millis = 750.
    whole = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    millis = static_cast<int>(ms - whole * 1000);
  } else {
    whole = static_cast<int64_t>(std::floor(secondsSince1970));
  }
  Civil c = civilFromSeconds(whole);
  char buf[64];
  if (fractionalSeconds) {
    snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03dZ",
             static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second, millis);
  } else {
    snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year),
             c.month, c.day, c.hour, c.minute, c.second);
  }
  return buf;
}

std::optional<Date> Date::parseISO8601(std::string_view text) {
  Scanner sc{text};
  unsigned y, mo, d, h, mi, s;
  if (!sc.digits(4, y) || !sc.lit('-') || !sc.digits(2, mo) || !sc.lit('-') || !sc.digits(2, d)) {
    return std::nullopt;
  }
  if (!(sc.lit('T') || sc.lit('t') || sc.lit(' '))) return std::nullopt;
  if (!sc.digits(2, h) || !sc.lit(':') || !sc.digits(2, mi) || !sc.lit(':') || !sc.digits(2, s)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (sc.lit('.') || sc.lit(',')) {
    double scale = 0.1;
    size_t start = sc.i;
    while (!sc.done() && sc.s[sc.i] >= '0' && sc.s[sc.i] <= '9') {
      fraction += (sc.s[sc.i] - '0') * scale;
      scale /= 10;
      ++sc.i;
    }
    // A separator must be followed by at least one digit.
    if (sc.i == start) return std::nullopt;
  }
  int64_t offset = 0;
  // Z leaves the offset at 0. A zone is required: text with neither Z nor a signed offset is
  // refused below.
  if (sc.lit('Z') || sc.lit('z')) {
  } else if (!sc.done() && (sc.s[sc.i] == '+' || sc.s[sc.i] == '-')) {
    int sign = sc.s[sc.i] == '-' ? -1 : 1;
    ++sc.i;
    unsigned oh, om;
    if (!sc.digits(2, oh)) return std::nullopt;
    // The colon is optional, hence the ignored result: "+0530" and "+05:30" read alike.
    sc.lit(':');
    if (!sc.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    // Converted to a signed type before the sign is applied; "-05:30" gives -19800, and makeDate
    // then moves the time later.
    offset = sign * static_cast<int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  return makeDate(y, mo, d, h, mi, s, fraction, offset);
}

std::string Date::rfc1123() const {
  if (!formattable(secondsSince1970)) return "invalid date";
  Civil c = civilFromSeconds(static_cast<int64_t>(std::floor(secondsSince1970)));
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02u:%02u:%02u GMT", kDays[c.weekday], c.day,
           kMonths[c.month - 1], static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return buf;
}

// Tries the three forms in turn, each with a new Scanner from the start of the text. The variables
// are shared, but a form that matches has set the ones it uses. The weekday must be a known name
// but is not compared with the date.
std::optional<Date> Date::parseRFC1123(std::string_view text) {
  unsigned wd, d, mo, h, mi, s, y;
  auto time = [&](Scanner& sc) {
    return sc.digits(2, h) && sc.lit(':') && sc.digits(2, mi) && sc.lit(':') && sc.digits(2, s);
  };
  auto zone = [](Scanner& sc) { return (sc.word(" GMT") || sc.word(" UTC")) && sc.done(); };
  {  // "Sun, 06 Nov 1994 08:49:37 GMT"
    Scanner sc{text};
    if (sc.oneOf(kDays, 7, wd) && sc.lit(',') && sc.lit(' ') && sc.digits(2, d) && sc.lit(' ') &&
        sc.oneOf(kMonths, 12, mo) && sc.lit(' ') && sc.digits(4, y) && sc.lit(' ') && time(sc) &&
        zone(sc)) {
      return makeDate(y, mo + 1, d, h, mi, s, 0, 0);
    }
  }
  {  // "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx
    Scanner sc{text};
    if (sc.oneOf(kLongDays, 7, wd) && sc.lit(',') && sc.lit(' ') && sc.digits(2, d) &&
        sc.lit('-') && sc.oneOf(kMonths, 12, mo) && sc.lit('-') && sc.digits(2, y) && sc.lit(' ') &&
        time(sc) && zone(sc)) {
      return makeDate(y < 70 ? 2000 + y : 1900 + y, mo + 1, d, h, mi, s, 0, 0);
    }
  }
  {  // "Sun Nov  6 08:49:37 1994"
    Scanner sc{text};
    if (sc.oneOf(kDays, 7, wd) && sc.lit(' ') && sc.oneOf(kMonths, 12, mo) && sc.lit(' ')) {
      // This form pads a one-digit day with a space, so a second space means one digit follows
      // ("Nov  6") and otherwise two do ("Nov 16").
      bool ok = sc.lit(' ') ? sc.digits(1, d) : sc.digits(2, d);
      if (ok && sc.lit(' ') && time(sc) && sc.lit(' ') && sc.digits(4, y) && sc.done()) {
        return makeDate(y, mo + 1, d, h, mi, s, 0, 0);
      }
    }
  }
  return std::nullopt;
}

}  // namespace os
