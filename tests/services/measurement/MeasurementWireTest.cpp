/*
 * Holds the measurement wire reader, writer and text parser to protoc, which acts as the
 * independent judge. Batches start as protoc's bytes and are decoded, while the configuration
 * starts as text and is parsed; either way the resulting WireMessage is compared with protoc in
 * both its bytes and its text form. Bytes and texts that must be refused are tried from tables,
 * each with a fragment of the error expected. The reader reports failure through an empty message
 * and an error string, so each test asserts the message before it dereferences it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "services/measurement/MeasurementWire.h"
#include "tests/support/ExternalTool.h"

namespace services::measurement {
namespace {

// The part before the last '/' also serves as protoc's --proto_path, so the schema must stay in a
// folder of its path.
const std::string kSchema =
    std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/measurement.proto";

// A file that cannot be opened gives an empty string, not an error; for the configuration, the
// expected config_version of 42 then shows the loss.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// protoc's own encoding of a text message with the fixture schema.
std::string protocEncode(const std::string& text, const std::string& message) {
  std::string dir = kSchema.substr(0, kSchema.find_last_of('/'));
  // The last argument keeps standard error out of the output, since a warning from protoc mixed
  // into the encoded bytes would break the exact comparisons.
  auto result = morvi_test::runTool(
      {"protoc", "--proto_path=" + dir, "--encode=measurement." + message, "measurement.proto"},
      text, false);
  // This check does not stop the caller, which goes on with whatever protoc printed.
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// A batch touching every kind: two bundles, tag 26 without tag 7, a negative
// time zone (ten-byte varint), doubles and a float, uint64 words above 2^63,
// packed-able repeated scalars, nested audience results.
const char* const kBatchText = R"(bundles {
  protocol_version: 1
  events {
    params { name: "_o" string_value: "auto" }
    params { name: "value" double_value: 9.99 }
    params { name: "count" int_value: -3 }
    params { name: "f" float_value: 0.1 }
    name: "_err"
    timestamp_millis: 1700000000123
    previous_timestamp_millis: 1699999999000
  }
  events { name: "App Open \"quoted\"\n" timestamp_millis: 1700000000200 }
  user_attributes { set_timestamp_millis: 1 name: "_fot" int_value: 1700000000000 }
  user_attributes { set_timestamp_millis: 2 name: "plan" string_value: "gold\303\251" }
  user_attributes { name: "score" double_value: -1e+300 }
  upload_timestamp_millis: 1700000005000
  start_timestamp_millis: 1700000000123
  end_timestamp_millis: 1700000000200
  platform: "ios"
  time_zone_offset_minutes: -300
  app_id: "net.morvi.alarm"
  limited_ad_tracking: false
  bundle_index: 7
  viz_app_id: "1:123:ios:abc"
  previous_bundle_start_timestamp_millis: 1699999990000
  audience_evaluation_results {
    audience_id: 5
    current_data {
      status: 18446744073709551615
      results: 9223372036854775808
      dynamic_filter_timestamps { filter_id: 1 timestamp: 1700000000 }
      sequence_filter_timestamps { filter_id: 2 eval_timestamps: 1 eval_timestamps: -2 }
    }
    new_audience: true
  }
  retry_count: 2
  experiment_ids: 4294967295
  experiment_ids: 7
  checksum: -9223372036854775808
}
bundles {
  app_id: "other"
}
)";

TEST(MeasurementWireTest, ReadsAndWritesBatchesExactlyAsProtocDoes) {
  // The batch is a raw string, so escapes such as \303\251 reach protoc as typed and it turns them
  // into the two bytes of the UTF-8 letter.
  std::string bytes = protocEncode(kBatchText, "MeasurementBatch");
  ASSERT_FALSE(bytes.empty());
  auto decoded = decodeWire("MeasurementBatch", bytes);
  ASSERT_TRUE(decoded.message) << decoded.error;
  // Same text as protoc's own reading of the bytes, and the same bytes back.
  EXPECT_EQ(morvi_test::protocDecode(bytes, kSchema, "measurement.MeasurementBatch"),
            toText(*decoded.message));
  EXPECT_EQ(bytes, encodeWire(*decoded.message));

  // The comparisons above show that both readers agree; the ones below show that the typed
  // accessors find the right values too.
  const WireMessage& batch = *decoded.message;
  auto bundles = batch.messages("bundles");
  ASSERT_EQ(2u, bundles.size());
  EXPECT_EQ(-300, bundles[0]->intValue("time_zone_offset_minutes"));
  EXPECT_EQ(1699999990000, bundles[0]->intValue("previous_bundle_start_timestamp_millis"));
  // The batch text never sets this field, so has() must tell absence from a value.
  EXPECT_FALSE(bundles[0]->has("previous_bundle_end_timestamp_millis"));
  auto events = bundles[0]->messages("events");
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("_err", events[0]->stringValue("name"));
  // Repeated entries keep their order in the input, so index 1 is the "value" parameter and index
  // 2 is "count".
  EXPECT_DOUBLE_EQ(9.99, events[0]->messages("params")[1]->doubleValue("double_value"));
  EXPECT_EQ(-3, events[0]->messages("params")[2]->intValue("int_value"));
  EXPECT_EQ(2u, bundles[0]->count("experiment_ids"));
  // The lowest 64-bit value has no positive counterpart, so a reader that handled the sign by
  // negating would fail here.
  EXPECT_EQ(INT64_MIN, bundles[0]->intValue("checksum"));
  EXPECT_EQ("other", bundles[1]->stringValue("app_id"));
}

TEST(MeasurementWireTest, WritesTheFixtureConfigurationAsProtocDoes) {
  std::string text = readFile(std::string(MORVI_SOURCE_DIR) +
                              "/tests/measurement/fixtures/measurement_config.txtpb");
  auto parsed = parseText("MeasurementConfig", text);
  ASSERT_TRUE(parsed.message) << parsed.error;
  // Both encodings come from the same text, so a difference in the bytes lies in our parsing or
  // our writing.
  std::string ours = encodeWire(*parsed.message);
  EXPECT_EQ(protocEncode(text, "MeasurementConfig"), ours);
  EXPECT_EQ(morvi_test::protocDecode(ours, kSchema, "measurement.MeasurementConfig"),
            toText(*parsed.message));
  const WireMessage& config = *parsed.message;
  EXPECT_EQ(42, config.intValue("config_version"));
  EXPECT_EQ(3u, config.count("event_config"));
  auto filter = config.messages("audiences")[0]->messages("property_filters")[0]->message("filter");
  ASSERT_NE(nullptr, filter);
  EXPECT_EQ(6, filter->message("string_filter")->intValue("match_type"));  // IN_LIST
  EXPECT_TRUE(config.has("field_8"));
  // A field set to zero is still present: the reading is 0 and not the 1 passed beside the name.
  EXPECT_EQ(0, config.intValue("field_8", 1));
}

// What a reader must take that an encoder of ours never writes, and the
// inputs it must refuse.
TEST(MeasurementWireTest, ToleratedAndRefusedInput) {
  // Packed experiment IDs (tag 45, wire type 2) and an unknown field 99.
  std::string packed = "\xea\x02\x03\x01\x80\x01";  // 45 packed: 1, 128
  packed += std::string("\x98\x06\x05", 3);         // 99 varint 5
  auto bundle = decodeWire("MeasurementBundle", packed);
  ASSERT_TRUE(bundle.message) << bundle.error;
  auto ids = bundle.message->all("experiment_ids");
  ASSERT_EQ(2u, ids.size());
  EXPECT_EQ(1, ids[0]->i);
  EXPECT_EQ(128, ids[1]->i);
  // A field outside the schema is looked up by its number written in decimal.
  EXPECT_EQ(5, bundle.message->intValue("99"));
  // Written back unpacked, the unknown field kept.
  EXPECT_EQ(std::string("\xe8\x02\x01\xe8\x02\x80\x01\x98\x06\x05", 10),
            encodeWire(*bundle.message));

  // protoc keeps a field of the wrong wire type as an unknown one; this
  // reader, a judge of what the engine writes, refuses it.
  struct Refused {
    const char* name;
    // Built with an explicit length where a row is listed, because a plain literal would end at
    // the zero byte of "\x02\x00".
    std::string bytes;
    // A fragment looked for anywhere in the error.
    const char* reason;
    bool protocRefuses;
  };
  // The byte 0x0a opens field 1 as length-delimited. In the first row it promises 5 bytes and one
  // follows; in the second the inner varint ends on 0x80, whose top bit says more is to come. In
  // the last, the length 0x0c covers the tag 0x08, ten 0xff bytes and 0x01, so the input is
  // complete and only the varint's size is wrong.
  const Refused refused[] = {
      {"truncated length", std::string("\x0a\x05\x08", 3), "truncated", true},
      {"truncated varint", std::string("\x0a\x02\x08\x80", 4), "truncated", true},
      {"string as varint", std::string("\x0a\x02\x40\x01", 4), "wrong wire type", false},
      {"bundle as varint", std::string("\x08\x01", 2), "wrong wire type", false},
      {"group wire type", std::string("\x0b\x0c", 2), "wire type", false},
      {"field number 0", std::string("\x02\x00", 2), "field number", true},
      {"varint over ten bytes",
       std::string("\x0a\x0c\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 14), "truncated",
       true},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto result = decodeWire("MeasurementBatch", r.bytes);
    EXPECT_FALSE(result.message);
    EXPECT_NE(std::string::npos, result.error.find(r.reason)) << result.error;
    // For these rows protoc accepts the bytes, so it cannot confirm the refusal.
    if (!r.protocRefuses) continue;
    auto judge = morvi_test::runTool(
        {"protoc", "--proto_path=" + kSchema.substr(0, kSchema.find_last_of('/')),
         "--decode=measurement.MeasurementBatch", "measurement.proto"},
        r.bytes);
    EXPECT_NE(0, judge.exitCode()) << judge.output;
  }
  EXPECT_FALSE(decodeWire("NoSuchMessage", "").message);
  // No bytes at all are a valid batch without entries, unlike the unknown message name before it,
  // which gives no message.
  auto empty = decodeWire("MeasurementBatch", "");
  ASSERT_TRUE(empty.message);
  EXPECT_TRUE(empty.message->entries.empty());
}

TEST(MeasurementWireTest, TextFormErrorsNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // 2147483648 is 2^31, one more than a signed 32-bit field can hold. The unclosed "settings" row
  // expects no line number, only the missing brace.
  const Case cases[] = {
      {"config_version: 1\nno_such_field: 2\n", "line 2: no field \"no_such_field\""},
      {"config_version: \"one\"\n", "line 1: \"\" is not a value for config_version"},
      {"field_3: 2147483648\n", "line 1: \"2147483648\" is not a value"},
      {"viz_app_id: \"open\n", "line 1: a string runs past"},
      {"settings {\n  name: \"a\"\n", "missing closing '}'"},
      {"settings: 3\n", "line 1: '{' was expected"},
      {"audiences { event_filters { filters { string_filter { match_type: FUZZY } } } }",
       "\"FUZZY\" is not a value for match_type"},
      {"config_version 3", "':' was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parseText("MeasurementConfig", c.text);
    EXPECT_FALSE(result.message);
    EXPECT_NE(std::string::npos, result.error.find(c.error)) << result.error;
  }
  // Forms the text reader takes besides the plain one.
  auto ok = parseText("MeasurementConfig",
                      "# comment\nconfig_version: 0x10; viz_app_id: 'a' \"b\\x41\\101\"\n"
                      "settings < name: \"n\" >, field_8: t\n"
                      "audiences { event_filters { filters { string_filter {"
                      " match_type: 2 expression_list: [\"x\", \"y\"] } } } }");
  ASSERT_TRUE(ok.message) << ok.error;
  // Hexadecimal 0x10 is 16, and the ';' after it is accepted as a separator.
  EXPECT_EQ(16, ok.message->intValue("config_version"));
  // Adjacent strings join whatever their quotes: 'a', then b, \x41 and octal \101, both of which
  // are the letter A.
  EXPECT_EQ("abAA", ok.message->stringValue("viz_app_id"));
  // The short form t reads as true, which is stored as 1.
  EXPECT_EQ(1, ok.message->intValue("field_8"));
  // Messages built in code are held to the schema as well: an unknown name and an integer for a
  // string field both throw.
  EXPECT_THROW(WireMessage("MeasurementConfig").add("nope", 1), std::invalid_argument);
  EXPECT_THROW(WireMessage("MeasurementConfig").add("viz_app_id", 1), std::invalid_argument);
}

}  // namespace
}  // namespace services::measurement
