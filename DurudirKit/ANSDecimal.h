// ANSDecimal: an exact decimal number (a mantissa of up to 38 digits times a
// power of ten), as the kit takes prices, so that turning a price into
// micro-units is exact: 19.99 becomes 19990000, not a binary neighbour.
//
// What a caller may rely on:
//  - fromString() reads "[-]digits[.digits][e[-]digits]"; anything else is
//    nullopt. Digits beyond the 38th are dropped (the exponent keeps the
//    magnitude).
//  - value() answers an integer os::Value when the number is whole and fits
//    64 bits, otherwise the nearest double; a NaN answers a NaN double.
//  - Comparisons are on the numbers' values; a NaN compares unordered
//    (every comparison false).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class ANSDecimal {
 public:
  ANSDecimal() = default;
  ANSDecimal(int64_t mantissa, int exponent = 0);
  static std::optional<ANSDecimal> fromString(std::string_view text);
  static ANSDecimal notANumber();
  // The largest decimal the platform's decimal numbers hold:
  // (2^128 - 1) x 10^127.
  static ANSDecimal maximum();

  bool isNaN() const { return nan_; }
  bool isNegative() const { return negative_ && magnitude_ != 0; }
  ANSDecimal multipliedByPowerOf10(int power) const;
  // Divides by 10^power, keeping 38 significant digits.
  ANSDecimal dividedByPowerOf10(int power) const { return multipliedByPowerOf10(-power); }
  std::string description() const;
  os::Value value() const;
  double doubleValue() const;

  bool operator==(const ANSDecimal& other) const;
  bool operator>(const ANSDecimal& other) const;
  bool operator<(const ANSDecimal& other) const { return other > *this; }

 private:
  // Number of decimal digits of the magnitude (1 for zero).
  int digitCount() const;
  unsigned __int128 magnitude_ = 0;
  int exponent_ = 0;
  bool negative_ = false;
  bool nan_ = false;
};
