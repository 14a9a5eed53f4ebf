/*
 * Checks filter evaluation with three answers, true, false and unknown, where unknown stands for a
 * malformed filter or a value the filter cannot judge. The tests build up from number and string
 * filters to the combined filter with its complement flag, and then to event and property filters
 * that wrap it. Most are tables of rows run through one evaluation function. MonitorLines collects
 * the logged codes, and reading them also empties the collection, so each read covers just the
 * evaluations since the previous one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "measurement/store/APMAudienceFilterMatching.h"
#include "tests/measurement/store/FilterBuilders.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using measurement_test::eventFilter;
using measurement_test::EventFilterSpec;
using measurement_test::filterWith;
using measurement_test::MonitorLines;
using measurement_test::numberFilter;
using measurement_test::propertyFilter;
using measurement_test::PropertyFilterSpec;
using measurement_test::stringFilter;
using measurement_test::Text;

// Unknown is an empty optional and so compares unequal to F. A row expecting U fails if the code
// answers plain false.
constexpr APMFilterAnswer U = std::nullopt;
constexpr APMFilterAnswer T = true;
constexpr APMFilterAnswer F = false;

std::string show(APMFilterAnswer a) {
  // The outer test asks whether there is an answer at all, the inner one which; testing the
  // optional alone would print false as "true".
  return a ? (*a ? "true" : "false") : "unknown";
}

constexpr int32_t LT = kAPMComparisonLessThan, GT = kAPMComparisonGreaterThan,
                  EQ = kAPMComparisonEqual, BETWEEN = kAPMComparisonBetween;

// LT, GT and EQ rows fill value, BETWEEN rows fill min and max. A {} leaves the field unset in the
// filter, which is different from setting it to empty text.
struct IntRow {
  int32_t type;
  Text value, min, max;
  int64_t input;
  APMFilterAnswer expected;
};

TEST(APMAudienceFilterMatchingTest, NumberFiltersOverIntegers) {
  // The comparison value is decimal text: "-7.000" equals -7, while "0.1" is not cut down to 0 and
  // so does not equal it. BETWEEN includes both ends. Near the 64-bit limit a double cannot tell
  // 9223372036854775806 from 9223372036854775807, since both round to 2^63, so the EQ row
  // expecting false would fail if the comparison went through doubles. Exponent notation, a
  // missing bound and types 0 and 5 give unknown.
  const IntRow rows[] = {
      {LT, "3", {}, {}, 2, T},
      {LT, "3", {}, {}, 3, F},
      {GT, "3", {}, {}, 4, T},
      {GT, "3", {}, {}, 3, F},
      {EQ, "0.1", {}, {}, 0, F},
      {EQ, "+7", {}, {}, 7, T},
      {EQ, "-7.000", {}, {}, -7, T},
      {BETWEEN, {}, "1", "5", 1, T},
      {BETWEEN, {}, "1", "5", 5, T},
      {BETWEEN, {}, "1", "5", 0, F},
      {BETWEEN, {}, "1", "5", 6, F},
      // The whole 64-bit range compares exactly (no rounding through doubles).
      {EQ, "9223372036854775807", {}, {}, INT64_MAX, T},
      {EQ, "9223372036854775806", {}, {}, INT64_MAX, F},
      {LT, "-9223372036854775807", {}, {}, INT64_MIN, T},
      {GT, "9223372036854775806.5", {}, {}, INT64_MAX, T},
      // Malformed filters are unknown.
      {EQ, "1e5", {}, {}, 100000, U},
      {EQ, {}, {}, {}, 1, U},
      {BETWEEN, {}, "1", {}, 1, U},
      {0, "1", {}, {}, 1, U},
      {5, "1", {}, {}, 1, U},
  };
  for (const auto& row : rows) {
    auto filter = numberFilter(row.type, row.value, row.min, row.max);
    EXPECT_EQ(row.expected, APMEvaluateInt64NumberFilter(*filter, row.input))
        << "type " << row.type << " value " << row.value.value_or("-") << " input " << row.input;
  }
}

struct DoubleRow {
  int32_t type;
  Text value, min, max;
  double input;
  APMFilterAnswer expected;
};

TEST(APMAudienceFilterMatchingTest, NumberFiltersOverDoubles) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Moves v by n representable doubles, up for positive n and down for negative n. Near 0.1 one
  // step is about 1.4e-17, too small to write as a readable literal.
  auto step = [](double v, int n) {
    while (n > 0) v = std::nextafter(v, kInf), --n;
    while (n < 0) v = std::nextafter(v, -kInf), ++n;
    return v;
  };
  // Equality on doubles accepts the nearest double and its direct neighbour on either side, so
  // step(0.1, 1) matches and step(0.1, 2) does not. That absorbs one rounding step in the input
  // without blurring values further apart. "+.5" and "-.5" show that a sign is allowed and that no
  // digit is needed before the point.
  const DoubleRow rows[] = {
      {EQ, "0.1", {}, {}, 0.1, T},           {EQ, "0.1", {}, {}, step(0.1, 1), T},
      {EQ, "0.1", {}, {}, step(0.1, -1), T}, {EQ, "0.1", {}, {}, step(0.1, 2), F},
      {EQ, "0.1", {}, {}, step(0.1, -2), F}, {EQ, "0.1", {}, {}, step(0.1, 3), F},
      {EQ, "+.5", {}, {}, 0.5, T},           {EQ, "-.5", {}, {}, -0.5, T},
      {LT, "2.5", {}, {}, 2.4999, T},        {LT, "2.5", {}, {}, 2.5, F},
      {GT, "2.5", {}, {}, 2.5001, T},        {BETWEEN, {}, "1", "5", 1.0, T},
      {BETWEEN, {}, "1", "5", 5.0, T},       {BETWEEN, {}, "1", "5", 0.5, F},
      {BETWEEN, {}, "1", "5", 5.5, F},       {EQ, "abc", {}, {}, 1.0, U},
  };
  for (const auto& row : rows) {
    auto filter = numberFilter(row.type, row.value, row.min, row.max);
    EXPECT_EQ(row.expected, APMEvaluateDoubleNumberFilter(*filter, row.input))
        << "type " << row.type << " value " << row.value.value_or("-") << " input " << row.input;
  }
}

TEST(APMAudienceFilterMatchingTest, ValuesOfEveryKindAgainstANumberFilter) {
  struct Row {
    APMValuePtr value;
    APMFilterAnswer expected;
    int code;  // the line logged, 0 for none
  };
  auto eq01 = filterWith(numberFilter(EQ, "0.1"), nullptr);
  // Text is compared as an exact decimal: "0.10" equals 0.1, but "0.1000000000000000001" does not,
  // although converted to a double it would round to 0.1 and match. Text with an exponent, a hex
  // prefix or a leading space is not decimal and gives unknown with 7001. Doubles that are not
  // finite give unknown with 7002 before any comparison.
  const Row rows[] = {
      {APMValue::initWithString("0.10"), T, 0},
      {APMValue::initWithString("+0.1"), T, 0},
      {APMValue::initWithString("0.1000000000000000001"), F, 0},
      {APMValue::initWithString("1e5"), U, 7001},
      {APMValue::initWithString("0x10"), U, 7001},
      {APMValue::initWithString(" 0.1"), U, 7001},
      {APMValue::initWithInt64(0), F, 0},
      {APMValue::initWithDouble(0.1), T, 0},
      {APMValue::initWithDouble(std::nan("")), U, 7002},
      {APMValue::initWithDouble(std::numeric_limits<double>::infinity()), U, 7002},
      {APMValue::initWithDouble(-std::numeric_limits<double>::infinity()), U, 7002},
  };
  MonitorLines lines;
  for (const auto& row : rows) {
    EXPECT_EQ(row.expected, APMEvaluateFilter(*eq01, *row.value)) << row.value->description();
    // Read once per row and kept, because a second call would come back empty. It also has to be
    // read on rows that expect no line, so that a stray line is blamed on the right row.
    auto codes = lines.codes();
    if (row.code) {
      EXPECT_EQ(std::vector<int>{row.code}, codes) << row.value->description();
    } else {
      EXPECT_TRUE(codes.empty()) << row.value->description();
    }
  }
  // An empty string is not numeric either (the string value itself can be
  // empty only when made directly).
  EXPECT_EQ(U, APMEvaluateFilter(*eq01, APMValue(APMValue::kString, os::Value(""))));
}

// caseSensitive has three states: unset behaves like false, so case is ignored unless a row says
// true. The list matters to IN rows, the expression to the other types.
struct StringRow {
  int32_t type;
  Text expression;
  std::optional<bool> caseSensitive;
  std::vector<std::string> list;
  std::string input;
  APMFilterAnswer expected;
};

TEST(APMAudienceFilterMatchingTest, StringFiltersOfEveryMatchType) {
  const int32_t RE = kAPMMatchRegexp, BEGINS = kAPMMatchBeginsWith, ENDS = kAPMMatchEndsWith,
                CONTAINS = kAPMMatchContains, EXACT = kAPMMatchExact, IN = kAPMMatchInList;
  // A regular expression may match anywhere in the input, so "b" matches "abc" and "^b" does not.
  // Ignoring case works on UTF-8 text beyond ASCII. An empty expression gives false for begins,
  // ends and contains; for exact and list matching, empty equals empty only when case matters.
  // Type 0 or an unset type gives unknown, yet types 7 and 9 with an expression give false, so an
  // unlisted type must not be assumed to be unknown.
  const StringRow rows[] = {
      {RE, "b", {}, {}, "abc", T},
      {RE, "^b", {}, {}, "abc", F},
      {RE, "B", {}, {}, "abc", T},
      {RE, "B", true, {}, "abc", F},
      {RE, "B", false, {}, "abc", T},
      {RE, "a[0-9]+c", {}, {}, "xa123cx", T},
      {RE, "(", {}, {}, "abc", U},
      {RE, "(a)\\1", {}, {}, "aa", U},  // back-references are not in the syntax
      {RE, "(?=a)", {}, {}, "aa", U},   // nor is look-ahead
      {RE, "\\p{Greek}", {}, {}, "x\xce\xb1", T},
      {BEGINS, "Ab", {}, {}, "abc", T},
      {BEGINS, "Ab", true, {}, "abc", F},
      {BEGINS, "ab", true, {}, "abc", T},
      {BEGINS, "abcd", {}, {}, "abc", F},
      {BEGINS, "", {}, {}, "abc", F},
      {BEGINS, "", true, {}, "abc", F},
      {BEGINS, "\xc3\x84", {}, {}, "\xc3\xa4pfel", T},  // Ä / ä
      {ENDS, "BC", {}, {}, "abc", T},
      {ENDS, "BC", true, {}, "abc", F},
      {ENDS, "bc", true, {}, "abc", T},
      {ENDS, "zabc", {}, {}, "abc", F},
      {ENDS, "", {}, {}, "abc", F},
      {ENDS, "\xc3\x84", {}, {}, "b\xc3\xa4", T},
      {CONTAINS, "B", {}, {}, "abc", T},
      {CONTAINS, "B", true, {}, "abc", F},
      {CONTAINS, "", {}, {}, "abc", F},
      {CONTAINS, "d", {}, {}, "abc", F},
      {CONTAINS, "\xce\xa3", {}, {}, "x\xcf\x83y", T},  // Σ / σ
      {EXACT, "ABC", {}, {}, "abc", T},
      {EXACT, "ABC", true, {}, "abc", F},
      {EXACT, "ab", {}, {}, "abc", F},
      {EXACT, "", {}, {}, "", F},
      {EXACT, "", true, {}, "", T},
      {EXACT, "\xc3\x84", {}, {}, "\xc3\xa4", T},
      {IN, {}, {}, {"a", "B"}, "b", T},
      {IN, {}, true, {"a", "B"}, "b", F},
      {IN, {}, {}, {"a", "B"}, "c", F},
      {IN, {}, true, {"x", ""}, "", T},
      {IN, {}, {}, {"x", ""}, "", F},
      {IN, {}, {}, {}, "b", U},
      {0, "a", {}, {}, "a", U},
      {{}, "a", {}, {}, "a", U},
      {BEGINS, {}, {}, {}, "a", U},
      {7, "a", {}, {}, "a", F},
      {9, "", {}, {}, "a", F},
  };
  for (const auto& row : rows) {
    auto filter = stringFilter(row.type, row.expression, row.caseSensitive, row.list);
    auto got = APMMatchStringFilter(*filter, row.input);
    EXPECT_EQ(row.expected, got) << "type " << row.type << " expression '"
                                 << row.expression.value_or("(none)") << "' input '" << row.input
                                 << "' got " << show(got);
  }
  // A missing input is unknown even for a valid filter, whereas an empty string is a real input
  // and gets true or false.
  EXPECT_EQ(U, APMMatchStringFilter(*stringFilter(EXACT, "a"), std::nullopt));
}

TEST(APMAudienceFilterMatchingTest, BadFiltersAreRefusedWithTheirCodes) {
  // Exactly one of number and string is set in a row; the loop uses the null one to choose the
  // validator.
  struct Row {
    std::shared_ptr<APMPBNumberFilter> number;
    std::shared_ptr<APMPBStringFilter> string;
    bool valid;
    std::vector<int> codes;
  };
  // A range with neither bound logs 8009 and 8010, so checking goes on after the first missing
  // bound. "1,5" is refused with the same 8008 as an absent value. For exact matching an empty
  // expression is valid while an absent one is refused with 9002. List matching needs a list, and
  // an expression does not stand in for it.
  const Row rows[] = {
      {numberFilter({}, "1"), nullptr, false, {8006}},
      {numberFilter(0, "1"), nullptr, false, {8007}},
      {numberFilter(5, "1"), nullptr, false, {8011}},
      {numberFilter(LT, {}), nullptr, false, {8008}},
      {numberFilter(GT, "1,5"), nullptr, false, {8008}},
      {numberFilter(BETWEEN, {}, "1"), nullptr, false, {8010}},
      {numberFilter(BETWEEN, {}, {}, {}), nullptr, false, {8009, 8010}},
      {numberFilter(BETWEEN, {}, "1", "2"), nullptr, true, {}},
      {numberFilter(EQ, "-.5"), nullptr, true, {}},
      {nullptr, stringFilter({}, "a"), false, {9000}},
      {nullptr, stringFilter(0, "a"), false, {9001}},
      {nullptr, stringFilter(kAPMMatchExact, {}), false, {9002}},
      {nullptr, stringFilter(kAPMMatchInList, "a"), false, {9003}},
      {nullptr, stringFilter(kAPMMatchRegexp, "a(b"), false, {9004}},
      {nullptr, stringFilter(kAPMMatchExact, ""), true, {}},
      {nullptr, stringFilter(kAPMMatchInList, {}, {}, {"a"}), true, {}},
  };
  MonitorLines lines;
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    bool valid = row.number ? APMIsValidNumberFilter(*row.number)
                            : APMIsValidStringFilterNoCache(*row.string);
    EXPECT_EQ(row.valid, valid) << "row " << i;
    // Compares the full list for this row alone, so valid filters are also required to log
    // nothing.
    EXPECT_EQ(row.codes, lines.codes()) << "row " << i;
  }
  // A match on a refused filter names the refusal and then the unknown answer.
  EXPECT_EQ(U, APMMatchStringFilter(*stringFilter(kAPMMatchRegexp, "a(b"), "ab"));
  // The validator's own code comes first and the matcher's 9006 after it, so the log gives the
  // cause before the consequence.
  EXPECT_EQ((std::vector<int>{9004, 9006}), lines.codes());
  EXPECT_EQ(U, APMMatchStringFilter(*stringFilter(kAPMMatchInList, {}), "ab"));
  EXPECT_EQ((std::vector<int>{9003, 9006}), lines.codes());
}

TEST(APMAudienceFilterMatchingTest, PathologicalExpressionsEndQuicklyOrDoNotCompile) {
  // The trailing "!" denies a match to patterns that would otherwise succeed on the run of 99
  // letters. Failure is the costly case for a backtracking matcher, which has to try each way of
  // splitting the run before giving up.
  const std::string value = std::string(99, 'a') + "!";
  // Nested repetition that makes a backtracker try 2^n paths.
  for (const char* pattern : {"(a+)+$", "(a*)*b", "(a|aa)+$", "((a+)+)+[b]", "(.*a){20}$"}) {
    // The expected answer is false, not unknown: these patterns are valid, compile and simply do
    // not match.
    auto filter = stringFilter(kAPMMatchRegexp, pattern);
    EXPECT_EQ(F, APMMatchStringFilter(*filter, value)) << pattern;
  }
  // A program larger than the memory budget does not compile: the filter is
  // refused instead of matching for long.
  auto huge = stringFilter(kAPMMatchRegexp, "((((a{100}){100}){100}){100})");
  EXPECT_FALSE(APMIsValidStringFilterNoCache(*huge));
  EXPECT_EQ(U, APMMatchStringFilter(*huge, value));
}

TEST(APMAudienceFilterMatchingTest, ComplementNegatesKnownAnswersOnly) {
  // Builds the same "contains b" filter with and without the complement flag, so differing answers
  // below come from the flag alone. "abc" gives true and then false; "xyz", which has no b,
  // becomes true under the complement.
  auto contains = [](bool complement) {
    return filterWith(nullptr, stringFilter(kAPMMatchContains, "b"), "p", complement);
  };
  auto abc = APMValue::initWithString("abc");
  auto xyz = APMValue::initWithString("xyz");
  EXPECT_EQ(T, APMEvaluateFilter(*contains(false), *abc));
  EXPECT_EQ(F, APMEvaluateFilter(*contains(true), *abc));
  EXPECT_EQ(T, APMEvaluateFilter(*contains(true), *xyz));
  // Unknown stays unknown: a number against a string filter.
  EXPECT_EQ(U, APMEvaluateFilter(*contains(true), *APMValue::initWithInt64(1)));
  // A number filter takes precedence over a string filter.
  auto both = filterWith(numberFilter(GT, "1"), stringFilter(kAPMMatchContains, "b"));
  // 2 is greater than 1, so the number part gives true. Had the string part been consulted, a
  // number would have given unknown, so this input tells the two apart.
  EXPECT_EQ(T, APMEvaluateFilter(*both, *APMValue::initWithInt64(2)));
  // Created after the evaluations above so that lines they may log stay out of the 7000 check,
  // which is for a filter with neither a number nor a string part.
  MonitorLines lines;
  EXPECT_EQ(U, APMEvaluateFilter(*filterWith(nullptr, nullptr), *abc));
  EXPECT_EQ(std::vector<int>{7000}, lines.codes());
}

TEST(APMAudienceFilterMatchingTest, EventFilters) {
  // The rows below compare against a count of 2: "count below 3" is true and "count below 2" is
  // false. The session row asks for exactly 1 and gets false because, with the switch off,
  // sessionScoped has no effect and 2 is still the number compared.
  auto aggregates = APMEventAggregates::initWithName("_s", 2, 0, 1, 0);
  ASSERT_TRUE(aggregates);
  APMParameters params{{"level", APMValue::initWithInt64(4)},
                       {"name", APMValue::initWithString("Hero")}};
  // Builds a filter on the parameter "level", which is 4 in params, so levelAbove("3") matches and
  // levelAbove("5") does not.
  auto levelAbove = [](const char* v) { return filterWith(numberFilter(GT, v), nullptr, "level"); };
  struct Row {
    const char* what;
    EventFilterSpec spec;
    std::string eventName;
    APMFilterAnswer expected;
    std::vector<int> codes;
  };
  // Parameters are judged in order and the first false ends the work: in "first false ends" the
  // absent "score" is never reached, so 7009 is not logged. A missing parameter stays unknown even
  // though its filter has the complement flag set; otherwise absence would count as a match.
  // "Hero" against a number filter gives 7010 alone, without the 7001 that non-numeric text causes
  // in APMEvaluateFilter.
  const Row rows[] = {
      {"no count, no parameters", {.eventName = "_s"}, "_s", T, {}},
      {"other event", {.eventName = "_e"}, "_s", U, {7006}},
      {"no name", {}, "_s", U, {7006}},
      {"count below 3", {.eventName = "_s", .countFilter = numberFilter(LT, "3")}, "_s", T, {}},
      {"count below 2", {.eventName = "_s", .countFilter = numberFilter(LT, "2")}, "_s", F, {}},
      {"session count, switch off",
       {.eventName = "_s", .countFilter = numberFilter(EQ, "1"), .sessionScoped = true},
       "_s",
       F,
       {}},
      {"parameter matches", {.eventName = "_s", .parameters = {levelAbove("3")}}, "_s", T, {}},
      {"parameter does not", {.eventName = "_s", .parameters = {levelAbove("5")}}, "_s", F, {}},
      {"missing parameter",
       {.eventName = "_s",
        .parameters = {filterWith(numberFilter(GT, "1"), nullptr, "score", true)}},
       "_s",
       U,
       {7009}},
      {"no parameter name",
       {.eventName = "_s", .parameters = {filterWith(numberFilter(GT, "1"), nullptr)}},
       "_s",
       U,
       {7008}},
      {"string parameter, number filter",
       {.eventName = "_s", .parameters = {filterWith(numberFilter(GT, "1"), nullptr, "name")}},
       "_s",
       U,
       {7010}},
      {"first false ends",
       {.eventName = "_s",
        .parameters = {levelAbove("5"), filterWith(numberFilter(GT, "1"), nullptr, "score")}},
       "_s",
       F,
       {}},
      {"all parameters match",
       {.eventName = "_s",
        .parameters = {levelAbove("3"),
                       filterWith(nullptr, stringFilter(kAPMMatchExact, "hero"), "name")}},
       "_s",
       T,
       {}},
  };
  MonitorLines lines;
  for (const auto& row : rows) {
    // Held in a local because the evaluator takes a raw pointer, and the filter has to outlive the
    // call.
    auto filter = eventFilter(row.spec);
    EXPECT_EQ(row.expected,
              APMEvaluateEventFilter(filter.get(), row.eventName, params, aggregates.get()))
        << row.what;
    EXPECT_EQ(row.codes, lines.codes()) << row.what;
  }
  // Aggregates of another name, and no filter at all.
  auto counted = eventFilter({.eventName = "_e", .countFilter = numberFilter(LT, "3")});
  // The filter and the event agree on "_e", but the aggregates belong to "_s", so their count must
  // not be used and the answer is unknown.
  EXPECT_EQ(U, APMEvaluateEventFilter(counted.get(), "_e", params, aggregates.get()));
  EXPECT_EQ(U, APMEvaluateEventFilter(nullptr, "_e", params, aggregates.get()));
  EXPECT_EQ(U, APMEvaluateEventFilter(counted.get(), "", params, aggregates.get()));
  // The codes are read once after three calls, so they appear in call order: aggregates of another
  // name, no filter, then an empty event name. The last call passes a usable filter, which shows
  // that the empty name is refused by itself.
  EXPECT_EQ((std::vector<int>{7007, 7004, 7005}), lines.codes());
}

TEST(APMAudienceFilterMatchingTest, PropertyFilters) {
  // Wraps a value as the property "tier". Callers pass .get() of the temporary straight into the
  // evaluator; the object lives until the end of that full expression, so the pointer must not be
  // stored.
  auto property = [](APMValuePtr v) {
    return std::make_shared<APMUserAttribute>("app", "tier", std::move(v), 1.0);
  };
  auto numeric = propertyFilter(
      {.propertyName = "tier", .filter = filterWith(numberFilter(GT, "2"), nullptr)});
  // A string property against a number filter is read as decimal text.
  EXPECT_EQ(
      T, APMEvaluatePropertyFilter(numeric.get(), property(APMValue::initWithString("3")).get()));
  EXPECT_EQ(
      F, APMEvaluatePropertyFilter(numeric.get(), property(APMValue::initWithDouble(1.5)).get()));
  EXPECT_EQ(T,
            APMEvaluatePropertyFilter(numeric.get(), property(APMValue::initWithInt64(9)).get()));
  MonitorLines lines;
  EXPECT_EQ(U, APMEvaluatePropertyFilter(nullptr, property(APMValue::initWithInt64(9)).get()));
  EXPECT_EQ(U, APMEvaluatePropertyFilter(numeric.get(), nullptr));
  // The filter names "rank" while the property is "tier". The value 9 would pass "greater than 2",
  // so unknown here comes from the name mismatch and not from the comparison.
  auto other = propertyFilter(
      {.propertyName = "rank", .filter = filterWith(numberFilter(GT, "2"), nullptr)});
  EXPECT_EQ(U, APMEvaluatePropertyFilter(other.get(), property(APMValue::initWithInt64(9)).get()));
  // The names agree but there is no inner filter, so there is nothing to apply and the answer is
  // unknown, not true.
  auto empty = propertyFilter({.propertyName = "tier"});
  EXPECT_EQ(U, APMEvaluatePropertyFilter(empty.get(), property(APMValue::initWithInt64(9)).get()));
  // Made directly with type number 7 and a boolean, avoiding the init functions, to reach the
  // branch for a value that is not text, integer or double.
  auto odd = std::make_shared<APMValue>(7, os::Value(true));
  EXPECT_EQ(U, APMEvaluatePropertyFilter(numeric.get(), property(odd).get()));
  // One code per call in the order made: null filter, null property, other name, no inner filter,
  // unsupported value type. The three successful evaluations ran before lines was created and are
  // not covered by this list.
  EXPECT_EQ((std::vector<int>{7011, 7012, 7013, 7014, 7015}), lines.codes());
}

}  // namespace
