/*
 * Keeps a decimal number as a sign, a 128-bit magnitude and a power of ten, so scaling by ten and
 * comparing need no binary fractions. Text enters through fromString, multipliedByPowerOf10 moves
 * just the exponent, and value, doubleValue or description gives the result out. Nothing is
 * normalized on the way in, so 1.5 may be held as 15 x 10^-1 or 150 x 10^-2; equality therefore
 * goes through operator> and does not compare fields.
 */
#include "DurudirKit/ANSDecimal.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {
// 38 nines still fit in 128 bits (2^128 is about 3.4 x 10^38) but 39 would not, so the parser can
// multiply and add without an overflow check.
constexpr int kMaxDigits = 38;

unsigned __int128 pow10u128(int n) {
  unsigned __int128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

std::string digitsOf(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}
}  // namespace

ANSDecimal::ANSDecimal(int64_t mantissa, int exponent) : exponent_(exponent) {
  negative_ = mantissa < 0;
  // Negating INT64_MIN directly would overflow. Adding 1 first gives -(2^63 - 1), which can be
  // negated, and the 1 is put back in the unsigned type.
  magnitude_ = negative_ ? static_cast<unsigned __int128>(-(mantissa + 1)) + 1
                         : static_cast<unsigned __int128>(mantissa);
}

ANSDecimal ANSDecimal::notANumber() {
  ANSDecimal d;
  d.nan_ = true;
  return d;
}

ANSDecimal ANSDecimal::maximum() {
  ANSDecimal d;
  d.magnitude_ = ~static_cast<unsigned __int128>(0);
  d.exponent_ = 127;
  return d;
}

std::optional<ANSDecimal> ANSDecimal::fromString(std::string_view text) {
  ANSDecimal d;
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) d.negative_ = text[i++] == '-';
  bool anyDigit = false;
  bool afterPoint = false;
  int digits = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !afterPoint) {
      afterPoint = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    anyDigit = true;
    if (digits < kMaxDigits) {
      // Leading zeros do not use up the 38 digits, yet those after the point still move the
      // exponent: "0.05" ends as magnitude 5, exponent -2, with one digit counted.
      if (d.magnitude_ != 0 || c != '0') ++digits;
      d.magnitude_ = d.magnitude_ * 10 + static_cast<unsigned>(c - '0');
      if (afterPoint) --d.exponent_;
    } else if (!afterPoint) {
      ++d.exponent_;  // a dropped digit before the point keeps the magnitude
    }
  }
  // A lone sign or point ends here, while ".5" and "5." both pass.
  if (!anyDigit) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negativeExponent = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    long e = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      e = e * 10 + (text[i] - '0');
      // Checked after each digit, so a long exponent is refused before e can overflow.
      if (e > 100000) return std::nullopt;
    }
    d.exponent_ += static_cast<int>(negativeExponent ? -e : e);
  }
  // The digit loop stops at the first character it cannot use, so leftovers are caught here:
  // "1.2.3" stops at the second point and gives nullopt.
  if (i != text.size()) return std::nullopt;
  return d;
}

int ANSDecimal::digitCount() const {
  int n = 1;
  for (unsigned __int128 v = magnitude_; v >= 10; v /= 10) ++n;
  return n;
}

ANSDecimal ANSDecimal::multipliedByPowerOf10(int power) const {
  ANSDecimal d = *this;
  if (!nan_) d.exponent_ += power;
  return d;
}

std::string ANSDecimal::description() const {
  if (nan_) return "NaN";
  std::string digits = digitsOf(magnitude_);
  std::string out = isNegative() ? "-" : "";
  if (exponent_ >= 0) {
    if (magnitude_ == 0) return "0";
    if (exponent_ > 60) return out + digits + "e" + std::to_string(exponent_);
    return out + digits + std::string(static_cast<size_t>(exponent_), '0');
  }
  const size_t fraction = static_cast<size_t>(-exponent_);
  if (fraction > 60) return out + digits + "e" + std::to_string(exponent_);
  // Leaves at least one digit before the point: 5 x 10^-2 becomes "005", which splits into "0" and
  // "05".
  if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - fraction);
  std::string frac = digits.substr(digits.size() - fraction);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (frac.empty()) return out + whole;
  return out + whole + "." + frac;
}

double ANSDecimal::doubleValue() const {
  if (nan_) return std::numeric_limits<double>::quiet_NaN();
  // The digits go in as a whole number with an exponent, so there is no decimal point for the
  // locale to affect, and strtod does the only rounding.
  const std::string text =
      (isNegative() ? "-" : "") + digitsOf(magnitude_) + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

os::Value ANSDecimal::value() const {
  if (nan_) return os::Value(std::numeric_limits<double>::quiet_NaN());
  if (magnitude_ == 0) return os::Value(int64_t{0});
  // Whole numbers that fit 64 bits stay integers.
  unsigned __int128 whole = magnitude_;
  int e = exponent_;
  // Trailing zeros cancel a negative exponent: 1500 x 10^-2 becomes 15 and stays an integer, while
  // 1999 x 10^-2 stops at once and ends as a double.
  while (e < 0 && whole % 10 == 0) {
    whole /= 10;
    ++e;
  }
  if (e >= 0 && e <= 19) {
    const unsigned __int128 scale = pow10u128(e);
    // Dividing first shows whether the product would wrap past 128 bits, before it is computed.
    if (whole <= (~static_cast<unsigned __int128>(0)) / scale) {
      const unsigned __int128 v = whole * scale;
      if (!isNegative() && v <= static_cast<unsigned __int128>(INT64_MAX))
        return os::Value(static_cast<int64_t>(v));
      // The negative side reaches one further, as 2^63 is the magnitude of INT64_MIN.
      if (isNegative() && v <= static_cast<unsigned __int128>(INT64_MAX) + 1)
        return os::Value(static_cast<int64_t>(-static_cast<__int128>(v)));
    }
  }
  return os::Value(doubleValue());
}

bool ANSDecimal::operator==(const ANSDecimal& other) const {
  if (nan_ || other.nan_) return false;
  return !(*this > other) && !(other > *this);
}

bool ANSDecimal::operator>(const ANSDecimal& other) const {
  if (nan_ || other.nan_) return false;
  const bool zeroA = magnitude_ == 0, zeroB = other.magnitude_ == 0;
  const bool negA = isNegative(), negB = other.isNegative();
  if (zeroA && zeroB) return false;
  if (negA != negB) return !negA;
  if (zeroA) return negB;
  if (zeroB) return !negA;
  // Same sign, both non-zero: compare magnitudes by order of magnitude,
  // then digit by digit.
  const int orderA = digitCount() + exponent_, orderB = other.digitCount() + other.exponent_;
  bool greaterMagnitude;
  if (orderA != orderB) {
    greaterMagnitude = orderA > orderB;
  } else {
    // With equal orders the first digits line up, and padding to one length makes string order the
    // numeric order: 15 x 10^-1 and 150 x 10^-2 both become "150", so neither is greater.
    std::string a = digitsOf(magnitude_), b = digitsOf(other.magnitude_);
    const size_t n = std::max(a.size(), b.size());
    a.resize(n, '0');
    b.resize(n, '0');
    if (a == b) return false;
    greaterMagnitude = a > b;
  }
  // Equal magnitudes have returned already, so the flip for negatives is strict: -2 > -3 because 2
  // is not greater than 3.
  return negA ? !greaterMagnitude : greaterMagnitude;
}
