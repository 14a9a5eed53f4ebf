// APMDecimalNumber: an exact decimal number (up to 38 significant digits, a
// decimal exponent from -128 to 127), and the strict reading of decimal text.
//
//  - APMDecimalNumberRegex: whether the text matches
//    "^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$" (no exponent, no grouping, no
//    blanks); "" does not.
//  - APMDecimalNumberFromString: the number of such a text, or nothing (logged
//    through the monitor: 26001 not a decimal, 26002 not representable, 26003
//    precision lost: more significant digits than the type keeps). Reading
//    never depends on the locale.
// Plain value type; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class APMDecimalNumber {
 public:
  static constexpr int kMaxDigits = 38;

  // Zero.
  APMDecimalNumber() = default;
  static APMDecimalNumber fromInt64(int64_t value);
  // A text of the decimal pattern, rounded to 38 significant digits; nothing
  // for another text or an exponent out of range.
  static std::optional<APMDecimalNumber> parse(std::string_view text);

  // Plain decimal text, without exponent or trailing zeros of the fraction
  // ("12.5", "-0.5", "100").
  std::string stringValue() const;
  double doubleValue() const;
  bool isNegative() const { return negative_; }
  bool isZero() const { return digits_ == "0"; }
  // -1, 0 or 1.
  int compare(const APMDecimalNumber& other) const;
  bool operator==(const APMDecimalNumber& other) const { return compare(other) == 0; }
  APMDecimalNumber negated() const;

 private:
  void normalize();
  bool negative_ = false;
  std::string digits_ = "0";  // significant digits, no leading or trailing zeros
  int exponent_ = 0;          // value = digits * 10^exponent
};

bool APMDecimalNumberRegex(std::string_view text);
std::optional<APMDecimalNumber> APMDecimalNumberFromString(std::string_view text);
