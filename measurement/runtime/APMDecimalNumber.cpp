/*
 * Holds a decimal as a sign, a digit string and a power of ten, so reading, printing and comparing
 * involve no binary rounding; only doubleValue() leaves that form. parse() and fromInt64() finish
 * with normalize(), which gives equal values the same fields, and isZero() and compare() depend on
 * that. parse() rounds without a word, so APMDecimalNumberFromString prints the result and
 * searches for it in the input to find lost digits.
 */
#include "measurement/runtime/APMDecimalNumber.h"

#include <charconv>
#include <cstdlib>

#include "measurement/runtime/APMMonitor.h"

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

bool APMDecimalNumberRegex(std::string_view text) {
  // ^[+-]?(([0-9]+\.?)|([0-9]*\.[0-9]+))$, matched by hand: no backtracking,
  // nothing to compile, nothing that can fail.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t intDigits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++intDigits;
  // "12" is accepted here; an empty text or a lone sign has no digits and fails.
  if (i == text.size()) return intDigits > 0;
  if (text[i] != '.') return false;
  ++i;
  size_t fracDigits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++fracDigits;
  if (i != text.size()) return false;
  // "5." and ".5" pass, "." does not.
  return intDigits > 0 || fracDigits > 0;
}

APMDecimalNumber APMDecimalNumber::fromInt64(int64_t value) {
  APMDecimalNumber d;
  d.negative_ = value < 0;
  // Negating the lowest int64 directly would overflow. Adding 1 first gives 9223372036854775807,
  // and the 1 is put back in unsigned arithmetic.
  const uint64_t magnitude =
      value < 0 ? static_cast<uint64_t>(-(value + 1)) + 1 : static_cast<uint64_t>(value);
  d.digits_ = std::to_string(magnitude);
  d.exponent_ = 0;
  d.normalize();
  return d;
}

std::optional<APMDecimalNumber> APMDecimalNumber::parse(std::string_view text) {
  if (!APMDecimalNumberRegex(text)) return std::nullopt;
  APMDecimalNumber d;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    d.negative_ = text[0] == '-';
    ++i;
  }
  std::string digits;
  int fraction = 0;
  bool afterPoint = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '.') {
      afterPoint = true;
      continue;
    }
    digits += text[i];
    if (afterPoint) ++fraction;
  }
  d.digits_ = digits;
  // "12.50" gives the digits "1250" and exponent -2, which normalize() turns into "125" and -1.
  d.exponent_ = -fraction;
  d.normalize();
  if (d.digits_.size() > static_cast<size_t>(kMaxDigits)) {
    // Rounded half up to the digits the type keeps.
    const int dropped = static_cast<int>(d.digits_.size()) - kMaxDigits;
    // The first dropped digit decides, and it must be read before the resize removes it. The sign
    // plays no part, so a half moves away from zero.
    const bool up = d.digits_[kMaxDigits] >= '5';
    d.digits_.resize(kMaxDigits);
    d.exponent_ += dropped;
    if (up) {
      int k = kMaxDigits - 1;
      while (k >= 0 && d.digits_[k] == '9') d.digits_[k--] = '0';
      if (k < 0) {
        // The carry ran through all 38 nines. The digits are now a 1 and 38 zeros, which
        // normalize() below shortens to "1" with the exponent raised by 38.
        d.digits_.insert(d.digits_.begin(), '1');
      } else {
        ++d.digits_[k];
      }
    }
    d.normalize();
  }
  // Checked after normalizing, so trailing zeros count towards the exponent: a 1 with 127 zeros
  // fits, with 128 it does not.
  if (d.exponent_ < -128 || d.exponent_ > 127) return std::nullopt;
  return d;
}

void APMDecimalNumber::normalize() {
  size_t lead = digits_.find_first_not_of('0');
  if (lead == std::string::npos) {
    digits_ = "0";
    exponent_ = 0;
    // Zero has one form without a sign, so "-0.00" equals "0".
    negative_ = false;
    return;
  }
  digits_.erase(0, lead);
  size_t last = digits_.find_last_not_of('0');
  // Dropping leading zeros leaves the value alone, but each trailing zero dropped must raise the
  // exponent: "1200" with 0 becomes "12" with 2.
  exponent_ += static_cast<int>(digits_.size() - 1 - last);
  digits_.resize(last + 1);
}

std::string APMDecimalNumber::stringValue() const {
  std::string out = negative_ ? "-" : "";
  if (exponent_ >= 0) {
    out += digits_;
    if (!isZero()) out.append(static_cast<size_t>(exponent_), '0');
    return out;
  }
  // The number of digits before the decimal point. "125" with -1 gives 2 and "12.5"; "5" with -3
  // gives -2, so two zeros are put in front: "0.005".
  const int point = static_cast<int>(digits_.size()) + exponent_;
  if (point > 0) {
    out += digits_.substr(0, point) + "." + digits_.substr(point);
  } else {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits_;
  }
  return out;
}

double APMDecimalNumber::doubleValue() const {
  const std::string text = digits_ + "e" + std::to_string(exponent_);
  double value = 0;
  // from_chars ignores the locale, so the point and exponent are read alike everywhere. At most 38
  // digits with these exponents stay within the range of a double.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return negative_ ? -value : value;
}

APMDecimalNumber APMDecimalNumber::negated() const {
  APMDecimalNumber d = *this;
  if (!d.isZero()) d.negative_ = !d.negative_;
  return d;
}

int APMDecimalNumber::compare(const APMDecimalNumber& other) const {
  // Zero is settled before the position test, where its single digit "0" would rank it above 0.05.
  if (isZero() && other.isZero()) return 0;
  if (isZero()) return other.negative_ ? 1 : -1;
  if (other.isZero()) return negative_ ? -1 : 1;
  if (negative_ != other.negative_) return negative_ ? -1 : 1;
  const int sign = negative_ ? -1 : 1;
  // Compare magnitudes: first by the position of the leading digit.
  const int magA = static_cast<int>(digits_.size()) + exponent_;
  const int magB = static_cast<int>(other.digits_.size()) + other.exponent_;
  // 12.5 has position 3 - 1 = 2 and 9 has position 1, so no digits need comparing. For two
  // negatives the larger magnitude is the smaller number, hence `sign`.
  if (magA != magB) return magA > magB ? sign : -sign;
  const size_t n = std::max(digits_.size(), other.digits_.size());
  for (size_t k = 0; k < n; ++k) {
    // The shorter string is padded with zeros: 12 against 12.5 is decided by '0' against '5'.
    const char a = k < digits_.size() ? digits_[k] : '0';
    const char b = k < other.digits_.size() ? other.digits_[k] : '0';
    if (a != b) return a > b ? sign : -sign;
  }
  return 0;
}

std::optional<APMDecimalNumber> APMDecimalNumberFromString(std::string_view text) {
  const auto& monitor = APMMonitor::shared();
  // parse() makes the same test but answers nothing for both failures; testing here first lets
  // each have its own code.
  if (!APMDecimalNumberRegex(text)) {
    monitor->logWithLevel(1, 26001, "String value does not represent a numeric value. Value",
                          std::string(text));
    return std::nullopt;
  }
  auto number = APMDecimalNumber::parse(text);
  if (!number) {
    monitor->logWithLevel(1, 26002, "Unable to create a NSDecimalNumber from string value. Value",
                          std::string(text));
    return std::nullopt;
  }
  std::string adjusted(text);
  // stringValue() writes a zero before the point, so ".5" must become "0.5" for the search below
  // to match.
  if (adjusted.starts_with("+.") || adjusted.starts_with("-.") || adjusted.starts_with(".")) {
    const size_t point = adjusted.find('.');
    adjusted.replace(point, 1, "0.");
  }
  const std::string own = (number->isNegative() ? number->negated() : *number).stringValue();
  // A search, not an equality test, because the input may carry a plus sign or extra zeros:
  // "+007.50" contains "7.5". If rounding changed the digits, the printed text is not found.
  if (adjusted.find(own) == std::string::npos) {
    monitor->logWithLevel(
        1, 26003, "Unable to create a NSDecimalNumber from string value: loss of precision. Value",
        std::string(text));
    return std::nullopt;
  }
  return number;
}
