/*
 * Runs the validator's rules over one large table of inputs, then pins the wording of the lines it
 * logs, then checks the tables that map public names to internal ones. A table row joins a rule
 * and an input to the expected return value, failure code and logged monitor codes, and a single
 * loop runs the rows in order. The first two tests read the log through a MonitorLines object,
 * which has to exist before the calls it observes. The last test also changes process-wide state,
 * the registered classes and the monitor's debug mode, and puts both back before it ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measurement/runtime/APMMonitor.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMNameTables.h"
#include "os/runtime/Runtime.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using V = APMDataTypeValidator;
using Rule = std::function<bool(const APMObject&, int64_t*)>;

// The count is in pieces, not bytes: repeat(kBoldA, 40) is 160 bytes long but 40 code points,
// which is what the length rows rely on.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Bare text, the form that the name, origin and screen rules take.
APMObject str(const std::string& s) {
  return APMObject(s);
}
// Text wrapped in an APMValue, the form that the parameter, property and currency value rules
// take. The wrapper matters: a bare string given to a value rule, or a wrapped one given to the
// screen rule, is expected to fail with code 5.
APMObject val(const std::string& s) {
  return APMObject(APMValue::initWithString(APMObject(s)));
}
// An integer inside an APMValue, unlike the bare os::Value(5) that the "not a string" row uses.
APMObject num(int64_t n) {
  return APMObject(APMValue::initWithInt64(n));
}

// Four bytes in UTF-8 and two units in UTF-16, so 40 of these fit a limit of 40 only when code
// points are counted.
const std::string kBoldA = "\xF0\x9D\x90\x80";  // a letter outside the basic plane
const std::string kAccentedE = "\xC3\xA9";      // precomposed
// Looks the same as the precomposed letter on screen, but the accent is a separate mark and not a
// letter, so the name rule is expected to refuse it with code 3.
const std::string kCombiningE = "e\xCC\x81";    // e + combining acute

TEST(APMDataTypeValidatorTest, NameAndValueRules) {
  Rule publicEvent = V::isValidPublicEventName;
  // Looser than the public rule about the first character, where a digit or an underscore is
  // accepted, but a space is still refused.
  Rule internalEvent = V::isValidInternalEventName;
  Rule publicParam = V::isValidPublicEventParameterName;
  Rule internalParam = V::isValidInternalEventParameterName;
  Rule publicParamValue = V::isValidPublicEventParameterValue;
  // Takes up to 256 characters where the public rule stops at 100; the rows test both sides of
  // each limit.
  Rule internalParamValue = V::isValidInternalEventParameterValue;
  Rule publicProperty = V::isValidPublicUserAttributeName;
  Rule internalProperty = V::isValidInternalUserAttributeName;
  Rule publicPropertyValue = V::isValidPublicUserAttributeValue;
  // This rule also needs the property's name, because the limit depends on it. The lambda fixes
  // the name so that the rule fits the two-argument Rule signature.
  Rule idValue = [](const APMObject& o, int64_t* c) {
    return V::isValidInternalUserAttributeValue(o, "_id", c);
  };
  // Counterpart of idValue: 200 characters, well inside the 256 allowed for "_id", are too long
  // for this property.
  Rule otherValue = [](const APMObject& o, int64_t* c) {
    return V::isValidInternalUserAttributeValue(o, "_fot", c);
  };
  Rule internalOrigin = V::isValidInternalEventOrigin;
  // Expects a "+gtm" ending and judges what stands before it as an origin: "app+gtm" passes,
  // "+gtm" leaves nothing and gives 1, "a b+gtm" gives 3 for the space, and "app" without the
  // ending gives 6.
  Rule forwarded = V::isValidForwardedEventOrigin;
  Rule screen = V::isValidScreenParameterValue;
  // Looks at the type of the value and not at its text, so the string "123" fails with 8 while the
  // double 9.99 passes.
  Rule numeric = V::isValidNumericValue;
  // Wants a string of exactly three letters in either case. An integer value such as 978 gets the
  // same code 9 as a malformed string, not the wrong-type code 5.
  Rule currency = V::isValidCurrencyCode;
  Rule cupName = V::isValidConditionalUserPropertyName;

  // One expectation per row. The rows are independent of each other, so new ones can go anywhere
  // in the table.
  struct Case {
    // Printed when a check fails; it is the only thing that tells the rows apart in the output.
    const char* what;
    Rule rule;
    APMObject input;
    bool ok;
    // As the rows use them: 0 valid, 1 missing or empty, 2 too long, 3 bad characters, 4 reserved,
    // 5 wrong type, 6 not forwarded, 8 not numeric, 9 bad currency, 10 invalid UTF-8.
    int64_t code;
    // Compared as a whole list, so an extra or repeated line fails the row too. Empty means
    // silence, which some failures also require: "not forwarded" returns false with code 6 and
    // logs nothing.
    std::vector<int> logs;
  } cases[] = {
      // Event names: lengths in code points.
      {"40 letters", publicEvent, str(repeat("a", 40)), true, 0, {}},
      {"41 letters", publicEvent, str(repeat("a", 41)), false, 2, {13000}},
      {"40 letters outside the basic plane", publicEvent, str(repeat(kBoldA, 40)), true, 0, {}},
      {"41 letters outside the basic plane",
       publicEvent,
       str(repeat(kBoldA, 41)),
       false,
       2,
       {13000}},
      {"digit first, public", publicEvent, str("1abc"), false, 3, {13003}},
      {"digit first, internal", internalEvent, str("1abc"), true, 0, {}},
      {"underscore first, public", publicEvent, str("_s"), false, 3, {13003}},
      {"underscore first, internal", internalEvent, str("_s"), true, 0, {}},
      {"space", internalEvent, str("a b"), false, 3, {13002}},
      {"precomposed accent", publicEvent, str("caf" + kAccentedE), true, 0, {}},
      {"combining accent", publicEvent, str("caf" + kCombiningE), false, 3, {13002}},
      {"other scripts", publicEvent, str("\xD0\xB6\xD1\x83\xD0\xBA_\xD9\xA3"), true, 0, {}},
      {"reserved event name", publicEvent, str("first_open"), false, 4, {13006}},
      {"reserved screen_view", publicEvent, str("screen_view"), false, 4, {13006}},
      {"reserved prefix", publicEvent, str("rudivoze_thing"), false, 4, {13007}},
      {"reserved prefix rarivu_", publicEvent, str("rarivu_thing"), false, 4, {13007}},
      {"prefix in other case", publicEvent, str("Rudivoze_thing"), true, 0, {}},
      {"nil name", publicEvent, APMObject(), false, 1, {13001}},
      {"empty name", internalEvent, str(""), false, 1, {13001}},
      {"not a string", internalEvent, APMObject(os::Value(5)), false, 5, {13000}},
      // Parameter names: only the prefix is reserved.
      {"ga_ parameter", publicParam, str("ga_thing"), false, 4, {13008}},
      {"user_id parameter", publicParam, str("user_id"), true, 0, {}},
      {"session_id parameter", publicParam, str("session_id"), true, 0, {}},
      {"41-long parameter", internalParam, str(repeat("p", 41)), false, 2, {13000}},
      // Parameter values.
      {"empty public value", publicParamValue, val(""), true, 0, {}},
      {"100-long public value", publicParamValue, val(repeat("v", 100)), true, 0, {}},
      {"101-long public value", publicParamValue, val(repeat("v", 101)), false, 2, {13000}},
      {"256-long internal value", internalParamValue, val(repeat("v", 256)), true, 0, {}},
      {"257-long internal value", internalParamValue, val(repeat("v", 257)), false, 2, {13000}},
      {"number value", internalParamValue, num(5), true, 0, {}},
      {"plain string is no value", internalParamValue, str("x"), false, 5, {13005}},
      {"nil value", internalParamValue, APMObject(), false, 1, {13004}},
      // User properties.
      {"24-long property", publicProperty, str(repeat("u", 24)), true, 0, {}},
      {"25-long property", publicProperty, str(repeat("u", 25)), false, 2, {13000}},
      {"reserved property", publicProperty, str("user_id"), false, 4, {13009}},
      {"reserved property prefix", publicProperty, str("ga_x"), false, 4, {13010}},
      {"internal property", internalProperty, str("_fot"), true, 0, {}},
      {"empty property value", publicPropertyValue, val(""), false, 1, {}},
      {"integer 0 property value", publicPropertyValue, num(0), true, 0, {}},
      {"37-long property value", publicPropertyValue, val(repeat("x", 37)), false, 2, {13000}},
      {"256-long _id value", idValue, val(repeat("i", 256)), true, 0, {}},
      {"257-long _id value", idValue, val(repeat("i", 257)), false, 2, {13000}},
      {"200-long value elsewhere", otherValue, val(repeat("i", 200)), false, 2, {13000}},
      {"conditional property name", cupName, str(repeat("c", 25)), false, 2, {13000}},
      // Origins.
      {"app", internalOrigin, str("app"), true, 0, {}},
      {"33-long origin", internalOrigin, str(repeat("o", 33)), false, 2, {13000}},
      {"forwarded app", forwarded, str("app+gtm"), true, 0, {}},
      {"forwarded alone", forwarded, str("+gtm"), false, 1, {13001}},
      {"forwarded with a space", forwarded, str("a b+gtm"), false, 3, {13002}},
      {"not forwarded", forwarded, str("app"), false, 6, {}},
      {"empty forwarded", forwarded, str(""), false, 1, {}},
      // Screen values: plain strings of 1 to 100.
      {"screen value", screen, str("Main"), true, 0, {}},
      {"empty screen value", screen, str(""), false, 1, {13001}},
      {"101-long screen value", screen, str(repeat("s", 101)), false, 2, {13000}},
      {"screen value as a value", screen, val("Main"), false, 5, {13000}},
      // Numbers and currencies.
      {"integer is numeric", numeric, num(3), true, 0, {}},
      {"double is numeric", numeric, APMObject(APMValue::initWithDouble(9.99)), true, 0, {}},
      {"digits are not numeric", numeric, val("123"), false, 8, {13011}},
      {"upper-case currency", currency, val("USD"), true, 0, {}},
      {"lower-case currency", currency, val("eur"), true, 0, {}},
      {"letters and a digit", currency, val("US1"), false, 9, {13012}},
      {"four letters", currency, val("EURO"), false, 9, {13012}},
      {"integer currency", currency, num(978), false, 9, {13012}},
      {"missing currency", currency, APMObject(), false, 1, {13004}},
      // Text that is not UTF-8 fails every rule that takes text, before its
      // length or its characters are looked at.
      {"stray byte in a name", publicEvent, str("bad\xFFname"), false, 10, {13000}},
      {"cut sequence in a name", internalEvent, str("_x\xC3"), false, 10, {13000}},
      {"surrogate in a parameter name", publicParam, str("p\xED\xA0\x80"), false, 10, {13000}},
      {"overlong form in a value", publicParamValue, val("\xC0\xAF"), false, 10, {13000}},
      {"long invalid value", internalParamValue, val(repeat("\xFE", 300)), false, 10, {13000}},
      {"invalid property name", publicProperty, str("u\xF8"), false, 10, {13000}},
      {"invalid property value", publicPropertyValue, val("caf\xC3"), false, 10, {13000}},
      {"invalid _id", idValue, val("id\xFF"), false, 10, {13000}},
      {"invalid origin", internalOrigin, str("ap\x80"), false, 10, {13000}},
      {"invalid screen value", screen, str("Main\xFF"), false, 10, {13000}},
      {"beyond U+10FFFF", cupName, str("\xF4\x90\x80\x80"), false, 10, {13000}},
  };
  // Shared by all the rows, so the codes have to be read once per row to keep one row's lines out
  // of the next.
  measurement_test::MonitorLines lines;
  for (const auto& c : cases) {
    // No row expects -1, so a rule that leaves the code unwritten fails its row; success has to
    // store 0 explicitly.
    int64_t code = -1;
    EXPECT_EQ(c.ok, c.rule(c.input, &code)) << c.what;
    EXPECT_EQ(c.code, code) << c.what;
    // Relies on codes() giving only what was logged since the last call: "41 letters" logs 13000,
    // and the row after it expects an empty list.
    EXPECT_EQ(c.logs, lines.codes()) << c.what;
  }
}

// The calls come first and their lines are read together afterwards, so the indexes into taken
// follow the order of the calls.
TEST(APMDataTypeValidatorTest, MessagesNameTheSubjectAndTheLimit) {
  measurement_test::MonitorLines lines;
  // One over the limit of 40 that the message quotes.
  V::isValidPublicEventName(str(repeat("a", 41)));
  V::isValidPublicUserAttributeValue(val(repeat("x", 37)));
  V::isValidInternalEventOrigin(str("a-b"));
  // The expected line opens with the neutral word "Object" rather than a subject such as "Event
  // name".
  V::isValidString(str(""), 1, 5, 42);
  V::isValidPublicUserAttributeValue(val("caf\xC3"));
  auto taken = lines.take();
  // Fatal on a mismatch, because the checks below index up to taken[4].
  ASSERT_EQ(5u, taken.size());
  // The line shows the text with the invalid byte as U+FFFD.
  EXPECT_EQ("User property value must be valid UTF-8 text: caf\xEF\xBF\xBD", taken[4].message);
  EXPECT_EQ("Event name is too long. The maximum supported length is 40: " + repeat("a", 41),
            taken[0].message);
  // A find result of 0 means the message starts with this text; what follows the limit is left
  // unchecked.
  EXPECT_EQ(0u, taken[1].message.find(
                    "User property value is too long. The maximum supported length is 36"));
  EXPECT_EQ("Event origin must contain only letters, numbers, or underscores: a-b",
            taken[2].message);
  EXPECT_EQ("Object is required and can't be empty", taken[3].message);
  // Values log at the warning level, names at the error level.
  EXPECT_NE(taken[0].level, taken[1].level);
}

TEST(APMDataTypeValidatorTest, NameTablesTranslateBothWays) {
  // The three sizes are exact, so adding or removing a table entry means changing the number here
  // as well.
  EXPECT_EQ(29u, APMPublicToInternalEventNames().size());
  EXPECT_EQ(50u, APMPublicToInternalParameterNames().size());
  EXPECT_EQ(9u, APMPublicToInternalUserPropertyNames().size());
  EXPECT_EQ("_vs", APMPublicToInternalEventNames().at("screen_view"));
  EXPECT_EQ("_sid", APMPublicToInternalParameterNames().at("session_id"));
  EXPECT_EQ("_id", APMPublicToInternalUserPropertyNames().at("user_id"));
  // Several public names share an internal one; the reverse look-up takes the
  // first in table order.
  EXPECT_EQ("ga_campaign", APMPublicNameForInternalName(APMPublicToInternalEventNames(), "_cmp"));
  EXPECT_EQ("ga_conversion",
            APMPublicNameForInternalName(APMPublicToInternalParameterNames(), "_c"));
  // An internal name that is in no entry gives an empty result, not the name itself.
  EXPECT_FALSE(APMPublicNameForInternalName(APMPublicToInternalEventNames(), "_zz"));
  // Every entry comes back through the reverse look-up to its internal name,
  // and every internal name is a valid internal name.
  for (const auto* table : {&APMPublicToInternalEventNames(), &APMPublicToInternalParameterNames(),
                            &APMPublicToInternalUserPropertyNames()}) {
    for (const auto& [publicName, internalName] : *table) {
      // May differ from publicName when several public names share an internal one, so the check
      // below compares internal names. For "_cmp" the look-up gives "ga_campaign", and that key
      // must lead to "_cmp" again.
      auto back = APMPublicNameForInternalName(*table, internalName);
      // Fatal, because back is dereferenced on the next line.
      ASSERT_TRUE(back) << internalName;
      EXPECT_EQ(internalName, table->at(*back));
      EXPECT_EQ('_', internalName.front());
    }
  }
  // Outside debug mode names show as they are; experiment properties always
  // show their kind.
  EXPECT_EQ("_vs", APMEventNameDescription("_vs"));
  EXPECT_EQ("experiment_id (_exp_7)", APMUserPropertyNameDescription("_exp_7"));
  // In debug mode, with the facade class present, internal names show their
  // public name.
  os::runtime::registerClass(os::runtime::ClassInfo("RIRUzuvededu", "NSObject"));
  // The monitor is shared by the whole process, so this affects any later test until it is
  // switched off below.
  APMMonitor::shared()->setDebugModeEnabled(true);
  EXPECT_EQ("screen_view (_vs)", APMEventNameDescription("_vs"));
  // The same first-in-table choice as the reverse look-up above.
  EXPECT_EQ("ga_campaign (_cmp)", APMEventNameDescription("_cmp"));
  EXPECT_EQ("ga_event_origin (_o)", APMParameterNameDescription("_o"));
  EXPECT_EQ("user_id (_id)", APMUserPropertyNameDescription("_id"));
  // Names without a table entry stay bare even in debug mode, whether they look internal, like
  // this one, or public, like "shop".
  EXPECT_EQ("_zz", APMParameterNameDescription("_zz"));
  EXPECT_EQ("shop", APMEventNameDescription("shop"));
  // The checks since debug mode went on are all non-fatal, so a failing one still reaches this
  // clean-up.
  APMMonitor::shared()->setDebugModeEnabled(false);
  os::runtime::unregisterClass("RIRUzuvededu");
}

}  // namespace
