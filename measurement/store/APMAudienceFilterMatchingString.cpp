// String filters: the check of a filter's match type and expression, and a
// string against it (literal matches with or without case, lists, regular
// expressions).
#include "measurement/store/APMAudienceFilterMatchingString.h"

#include "measurement/store/APMAudienceFilterMatchingInternal.h"
#include "os/foundation/Strings.h"

using apm_audience_matching::flagSet;
using apm_audience_matching::logError;
using apm_audience_matching::messageContext;

namespace {

// Validates string filters and matches text against them. Once a string is present, matching
// starts with the validity check, which for REGEXP also compiles the expression and hands it back,
// so one evaluation compiles it once. Literal match types compare bytes when case counts;
// otherwise they share one search, which compares ASCII directly and builds a folding expression
// for other text.
bool isASCII(std::string_view s) {
  for (unsigned char c : s) {
    // The loop variable is unsigned because bytes above 0x7F would be negative in a signed char
    // and pass this test.
    if (c >= 0x80) return false;
  }
  return true;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes let one index walk both strings.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Case-insensitive literal searches. ASCII text is compared directly; other
// text through a literal expression with Unicode case folding.
enum class Anchor { Start, End, Anywhere, Whole };

bool foldedFind(std::string_view s, std::string_view expression, Anchor anchor) {
  if (expression.empty()) return false;  // an empty string is never found
  // Both sides must be ASCII, since folding can link the two ranges: the Kelvin sign, three bytes
  // in UTF-8, folds to the letter k.
  if (isASCII(s) && isASCII(expression)) {
    // Also protects the End case, where the size subtraction would otherwise wrap around.
    if (expression.size() > s.size()) return false;
    switch (anchor) {
      case Anchor::Start:
        return asciiEqualIgnoringCase(s.substr(0, expression.size()), expression);
      case Anchor::End:
        return asciiEqualIgnoringCase(s.substr(s.size() - expression.size()), expression);
      case Anchor::Whole:
        return asciiEqualIgnoringCase(s, expression);
      case Anchor::Anywhere:
        // For abcd and CD, `i` runs from 0 to 2 and the match is found at 2.
        for (size_t i = 0; i + expression.size() <= s.size(); ++i) {
          if (asciiEqualIgnoringCase(s.substr(i, expression.size()), expression)) return true;
        }
        return false;
    }
  }
  // Quoting makes characters such as a dot or star stand for themselves.
  std::string pattern = APMRegularExpression::quote(expression);
  // An unanchored search would accept ab inside abc. The group applies the end anchor to the whole
  // quoted text.
  if (anchor == Anchor::End) pattern = "(?:" + pattern + ")\\z";
  auto re = APMRegularExpression::compile(pattern, false);
  if (!re) return false;
  switch (anchor) {
    case Anchor::Start:
      return re->matchAtStart(s);
    case Anchor::End:
    case Anchor::Anywhere:
      return re->search(s);
    case Anchor::Whole:
      // Lengths are compared in UTF-16 units, not bytes, so the Kelvin sign and k, one unit each,
      // can still be equal.
      return re->fullMatch(s) &&
             os::Strings::utf16Length(s) == os::Strings::utf16Length(expression);
  }
  return false;
}

bool exactMatch(std::string_view s, std::string_view expression, bool caseSensitive) {
  if (caseSensitive) return s == expression;
  return foldedFind(s, expression, Anchor::Whole);
}

}  // namespace

// Checks that the fields needed by the match type are present. `compiled` is written only for a
// REGEXP filter that compiles; in the other cases the caller's pointer is left as it was.
bool APMIsValidStringFilter(const APMPBStringFilter& filter,
                            std::shared_ptr<const APMRegularExpression>* compiled) {
  if (!NanoHasField(&filter, APMPBStringFilter::kMatchType)) {
    logError(9000, "String filter has no match type", {messageContext(filter)});
    return false;
  }
  const int32_t type = NanoGetInt32(&filter, APMPBStringFilter::kMatchType);
  // IN_LIST returns before the expression check because it reads only the list. Entries are not
  // inspected here.
  if (type == kAPMMatchInList) {
    auto list = NanoGetRepeated(&filter, APMPBStringFilter::kExpressionList);
    if (!list || list->empty()) {
      logError(9003, "String filter has no expression list", {messageContext(filter)});
      return false;
    }
    return true;
  }
  if (type == kAPMMatchUnknown) {
    logError(9001, "String filter has unknown match type", {messageContext(filter)});
    return false;
  }
  auto expression = NanoGetString(&filter, APMPBStringFilter::kExpression);
  if (!expression) {
    logError(9002, "String filter has no expression", {messageContext(filter)});
    return false;
  }
  if (type != kAPMMatchRegexp) return true;
  std::string error;
  auto re = APMRegularExpression::compile(
      *expression, flagSet(filter, APMPBStringFilter::kCaseSensitive), &error);
  if (!re) {
    logError(9004, "Unable to parse regular expression", {messageContext(filter), error});
    return false;
  }
  if (compiled) *compiled = std::move(re);
  return true;
}

bool APMIsValidStringFilterNoCache(const APMPBStringFilter& filter) {
  // A REGEXP is still compiled to test it, and the result is then dropped.
  return APMIsValidStringFilter(filter, nullptr);
}

APMFilterAnswer APMMatchStringFilter(const APMPBStringFilter& filter,
                                     const std::optional<std::string>& s) {
  if (!s) {
    logError(9005, "Evaluation string is nil. Audience filter will not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  }
  std::shared_ptr<const APMRegularExpression> re;
  if (!APMIsValidStringFilter(filter, &re)) {
    logError(9006, "String filter is invalid. Audience filter will not be evaluated",
             {messageContext(filter)});
    return std::nullopt;
  }
  const bool caseSensitive = flagSet(filter, APMPBStringFilter::kCaseSensitive);
  // IN_LIST may lack an expression, hence the fallback; for the other known types validation has
  // made sure there is one.
  const std::string expression =
      NanoGetString(&filter, APMPBStringFilter::kExpression).value_or(std::string());
  switch (NanoGetInt32(&filter, APMPBStringFilter::kMatchType)) {
    case kAPMMatchUnknown:
      logError(9007,
               "Validated string filter has unknown comparison type. Audience filter will not be "
               "evaluated",
               {messageContext(filter)});
      return std::nullopt;
    case kAPMMatchRegexp:
      if (!re) {
        logError(9008, "Parsed regex is nil. Audience filter will not be evaluated",
                 {messageContext(filter)});
        return std::nullopt;
      }
      // Case handling was fixed when the expression was compiled, so `caseSensitive` plays no part
      // here.
      return re->search(*s);
    case kAPMMatchBeginsWith:
      // Every string starts with an empty prefix, so the explicit test is what keeps an empty
      // expression from matching, in line with foldedFind. The next two cases need it for the same
      // reason.
      if (caseSensitive) return !expression.empty() && s->starts_with(expression);
      return foldedFind(*s, expression, Anchor::Start);
    case kAPMMatchEndsWith:
      if (caseSensitive) return !expression.empty() && s->ends_with(expression);
      return foldedFind(*s, expression, Anchor::End);
    case kAPMMatchContains:
      if (caseSensitive) return !expression.empty() && s->find(expression) != std::string::npos;
      return foldedFind(*s, expression, Anchor::Anywhere);
    case kAPMMatchExact:
      return exactMatch(*s, expression, caseSensitive);
    case kAPMMatchInList: {
      auto list = NanoGetRepeated(&filter, APMPBStringFilter::kExpressionList);
      for (const auto& entry : list.value_or(std::vector<NanoObject>{})) {
        const std::string* text = entry.value.getString();
        // Entries that are not strings are skipped. A list without a match gives false, a known
        // answer, so `complement` can turn it into a not-in-list condition.
        if (text && exactMatch(*s, *text, caseSensitive)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}
