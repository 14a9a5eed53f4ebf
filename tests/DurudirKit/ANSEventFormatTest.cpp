// The event and file formats: event payloads, log lines and their metadata
// line, attribute validation, settings, metadata and the crash metadata
// file, judged by python3 where it can read them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "DurudirKit/ANSAttributeDictionary.h"
#include "DurudirKit/ANSCleanupFilesOperation.h"
#include "DurudirKit/ANSCompressLogOperation.h"
#include "DurudirKit/ANSCrashEvent.h"
#include "DurudirKit/ANSCrashMetadata.h"
#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSLifecycleEvent.h"
#include "DurudirKit/ANSMetadata.h"
#include "DurudirKit/ANSPackageLogOperation.h"
#include "DurudirKit/ANSPredefinedEvent.h"
#include "DurudirKit/ANSRotateCrashMetadataOperation.h"
#include "DurudirKit/ANSSettings.h"
#include "DurudirKit/ANSWriteEventOperation.h"
#include "os/foundation/JSON.h"
#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/FolderSwap.h"

using namespace durudir_test;

namespace {

// Splits at newlines without adding an empty last line: "a\nb\n" gives two lines, and empty text
// gives none. A last line with no newline is kept, so a line cut short would still show up in the
// counts.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// Cuts at the first three tabs only, so whatever follows the third stays whole as the payload:
// "1\tcustom\t2\t{}" gives "1", "custom", "2" and "{}". A line with fewer tabs gives fewer fields,
// so callers that index up to 3 rely on a well-formed line.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) break;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// Members are built in the order they are declared: the virtual clock first, so that the
// environment already starts at 1700000000, then the environment, then the path taken from its
// root. Reordering them would break the initialisation of dir.
class FormatTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime time{1700000000.0};
  DurudirEnvironment env;
  std::string dir = env.root() + "/events";
  void SetUp() override { std::filesystem::create_directories(dir); }
  std::shared_ptr<ANSMetadata> metadata(std::optional<std::string> beta = std::nullopt) {
    return std::make_shared<ANSMetadata>(Dezudo::sharedSDK(), beta);
  }
  // Runs one write operation and returns its success, so a test can read the file straight
  // afterwards. Passing a writer lets a test make the write fail; without one the lines reach the
  // real file.
  bool write(ANSEventPtr event, const ANSMetadataProviding& meta, const std::string& path,
             std::shared_ptr<ANSFileWriter> writer = nullptr) {
    ANSWriteEventOperation op(std::move(event), meta, path, std::move(writer));
    op.start();
    return op.success();
  }
};

TEST_F(FormatTest, EachKindOfEventBecomesOneJudgedLineAfterTheMetadataLine) {
  auto meta = metadata();
  // The expected payload leaves out the event id, which is only known once the event has been
  // made; the loop adds it before comparing.
  struct Case {
    const char* what;
    std::function<ANSEventPtr()> make;
    std::string type;
    os::Dictionary payloadWithoutId;
  };
  const std::vector<Case> cases = {
      {"lifecycle",
       [] {
         return ANSLifecycleEvent::eventWithNotification(
             os::kApplicationDidBecomeActiveNotification);
       },
       "app_became_active",
       {}},
      {"custom with two-byte text",
       [] {
         return std::make_shared<ANSCustomEvent>("Café", os::Dictionary{{"größe", "é"}, {"n", 3}});
       },
       "custom",
       {{"custom_type", "Café"}, {"custom_attributes", os::Dictionary{{"größe", "é"}, {"n", 3}}}}},
      {"predefined purchase",
       [] {
         // The price is expected in millionths, so 9.99 becomes the integer 9990000, and the
         // boolean becomes the text "true". The caller's own dictionary stays apart, under
         // "custom_attributes".
         return ANSPredefinedEvent::purchaseEventWithPrice(*ANSDecimal::fromString("9.99"), "EUR",
                                                           true, "Siren", "sound", "s1",
                                                           os::Dictionary{{"via", "store"}});
       },
       "predefined",
       {{"predefined_type", "purchase"},
        {"custom_attributes", os::Dictionary{{"via", "store"}}},
        {"predefined_attributes", os::Dictionary{{"item_price", int64_t{9990000}},
                                                 {"currency", "EUR"},
                                                 {"success", "true"},
                                                 {"item_name", "Siren"},
                                                 {"item_type", "sound"},
                                                 {"item_id", "s1"}}}}},
      {"crash",
       [] { return std::make_shared<ANSCrashEvent>(os::Date{1600000000.25}, 2); },
       "app_crashed",
       {{"crash_state", "background"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The four types differ, so each case starts a new file and its first write also produces the
    // metadata line.
    const std::string path = dir + "/" + std::string(c.type) + ".log";
    auto event = c.make();
    ASSERT_TRUE(write(event, *meta, path));
    const std::string text = slurp(path);
    EXPECT_EQ(judgeLogText(text), "ok 2");
    auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u);
    auto m = splitFields(lines[0]);
    auto e = splitFields(lines[1]);
    EXPECT_EQ(m[1], "metadata");
    EXPECT_EQ(m[0], e[0]) << "the metadata line carries the event's time";
    // Milliseconds, cut to a whole number. The crash event uses the date it was given and not the
    // clock, so 1600000000.25 becomes "1600000000250".
    EXPECT_EQ(e[0],
              std::to_string(static_cast<uint64_t>(event->timestamp().secondsSince1970 * 1000)));
    EXPECT_EQ(e[1], c.type);
    // size() counts bytes, so the length field of the "Café" event is larger than its number of
    // characters.
    EXPECT_EQ(e[2], std::to_string(e[3].size()));
    os::Dictionary expected = c.payloadWithoutId;
    expected["eventId"] = event->identifier();
    // Both sides are compared as parsed values, so the order of the keys in the text does not
    // matter here.
    EXPECT_EQ(os::JSON::parse(e[3]), os::Value(expected));
    auto started = os::JSON::parse(m[3])["started_at"];
    // The metadata gives the start in whole seconds, while the first field of the line is in
    // milliseconds: for the crash event, 1600000000 against 1600000000250.
    EXPECT_EQ(started.asUInt64(), static_cast<uint64_t>(event->timestamp().secondsSince1970));
  }
}

TEST_F(FormatTest, LinesFollowTheEdgeCasesOfTimeBytesAndFiles) {
  auto meta = metadata();
  // A creation time 0.9999 s past a whole second is truncated, not rounded.
  time.setWall(1700000123.9999);
  // An event takes its time when it is made, not when it is written, so the clock has to be set
  // before this call.
  auto active =
      ANSLifecycleEvent::eventWithNotification(os::kApplicationDidBecomeActiveNotification);
  const std::string path = dir + "/a.log";
  ASSERT_TRUE(write(active, *meta, path));
  auto second = ANSLifecycleEvent::appLaunchedEvent();
  ASSERT_TRUE(write(second, *meta, path));
  auto lines = splitLines(slurp(path));
  ASSERT_EQ(lines.size(), 3u) << "a second event gets no metadata line";
  auto fields = splitFields(lines[1]);
  EXPECT_EQ(fields[0], "1700000123999");
  EXPECT_EQ(fields[1], "app_became_active");
  // The payload is 12 bytes of opening text up to the quote before the id, 36 bytes of id and 2
  // closing bytes, which makes 50.
  EXPECT_EQ(fields[2], "50");
  EXPECT_EQ(fields[3], "{\"eventId\":\"" + active->identifier() + "\"}");
  EXPECT_EQ(splitFields(lines[2])[1], "app_launched");

  // A two-byte character counts 2.
  auto custom = std::make_shared<ANSCustomEvent>("é", std::nullopt);
  // Formats the line without touching a file. The result is optional because an event whose
  // payload cannot be written as JSON has no line.
  auto line = ANSWriteEventOperation::generateFormattedLogLineWithEvent(*custom);
  ASSERT_TRUE(line);
  auto f = splitFields(*line);
  EXPECT_EQ(std::stoul(f[2]), f[3].size());
  EXPECT_NE(f[3].find("\xC3\xA9"), std::string::npos);

  // A directory at the log path: nothing is written or created.
  std::filesystem::create_directories(dir + "/d.log");
  EXPECT_FALSE(write(custom, *meta, dir + "/d.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/d.log"));
}

TEST_F(FormatTest, AFailedWriteLeavesTheFileAsItWas) {
  auto meta = metadata();
  LogCapture log;
  // A new file whose metadata line fails is not left behind.
  EXPECT_FALSE(
      write(ANSLifecycleEvent::appLaunchedEvent(), *meta, dir + "/new.log", fullFor("log")));
  EXPECT_FALSE(std::filesystem::exists(dir + "/new.log"));
  EXPECT_EQ(log.count("Failed to write: No space left on device"), 1u);
  // The -1 is the length a failed write reports. Each message is expected exactly once for the
  // whole attempt, so a failure is not logged again further up.
  EXPECT_EQ(log.count("Error: length doesn't make sense (-1, "), 1u);

  // An existing file keeps exactly its bytes: no cut line.
  ASSERT_TRUE(write(ANSLifecycleEvent::appLaunchedEvent(), *meta, dir + "/old.log"));
  // This file already has its metadata line, so the failure below hits the event line, unlike the
  // new file above, which failed at its metadata line.
  const std::string before = slurp(dir + "/old.log");
  int calls = 0;
  // ++calls is already 1 at the first call, so the condition holds every time and the disk counts
  // as full from the start.
  auto full = std::make_shared<FullDiskWriter>([&](std::string_view) { return ++calls > 0; });
  EXPECT_FALSE(write(ANSLifecycleEvent::appLaunchedEvent(), *meta, dir + "/old.log", full));
  EXPECT_EQ(slurp(dir + "/old.log"), before);
  // The next event is written whole after it.
  ASSERT_TRUE(write(ANSLifecycleEvent::appLaunchedEvent(), *meta, dir + "/old.log"));
  // The three lines are the metadata and the two events that succeeded; the failed one in between
  // left nothing behind.
  EXPECT_EQ(judgeLogText(slurp(dir + "/old.log")), "ok 3");
}

TEST_F(FormatTest, AttributesAreValidatedCutAndConverted) {
  LogCapture log;
  {
    ANSAttributeDictionary d;
    // Offers 25 entries, k100 to k124. The first 21, up to k120, are held, and the other four are
    // refused with one message each.
    for (int i = 0; i < 25; ++i)
      d.addAttribute(os::Value(i), os::Value("k" + std::to_string(100 + i)));
    EXPECT_EQ(d.dictionaryRepresentation().size(), 21u);
    EXPECT_TRUE(d.dictionaryRepresentation().count("k120"));
    EXPECT_FALSE(d.dictionaryRepresentation().count("k121"));
    EXPECT_EQ(log.count("Maximum number of Event attributes exceeded. Ignoring entry k121:21"), 1u);
    EXPECT_EQ(log.count("Maximum number of Event attributes exceeded"), 4u);
    // 21 held: even a new value for a present key is refused.
    d.addAttribute(os::Value("x"), os::Value("k100"));
    EXPECT_EQ(d.dictionaryRepresentation().at("k100"), os::Value(0));
  }
  const std::string a150(150, 'a');
  const std::string v150(150, 'v');
  // No expected key means that the entry must be dropped, and a null message means that nothing at
  // all may be logged.
  struct Case {
    const char* what;
    os::Value value;
    os::Value key;
    std::optional<std::string> expectKey;
    os::Value expectValue;
    const char* message;
  };
  // "😀" is a pair of UTF-16 units: at units 99-100 it would be split.
  const std::string pairAtCut = std::string(99, 'p') + "\xF0\x9F\x98\x80" + "tail";
  // The limit of 100 is counted in UTF-16 units. In the pair case, 99 letters and the two units of
  // the emoji make 101, so cutting at 100 would leave half a pair; the whole pair goes and 99
  // letters remain. A wrong type is refused with a message, whereas a null value is ignored in
  // silence.
  const std::vector<Case> cases = {
      {"long key", os::Value(1), os::Value(a150), std::string(100, 'a'), os::Value(1),
       "Maximum length for an Event attributes exceeded. Truncating to 100 characters."},
      {"long value", os::Value(v150), os::Value("v"), "v", os::Value(std::string(100, 'v')),
       "Maximum length for an Event attributes exceeded. Truncating to 100 characters."},
      {"pair at the cut", os::Value(pairAtCut), os::Value("p"), "p",
       os::Value(std::string(99, 'p')), "Truncating to 100"},
      {"date value", os::Value(os::Date{5}), os::Value("d"), std::nullopt, os::Value(),
       "Event attribute values must be of type NSString or NSNumber. Ignoring entry d:"},
      {"array value", os::Value(os::Array{1}), os::Value("a"), std::nullopt, os::Value(),
       "Event attribute values must be of type NSString or NSNumber"},
      {"numeric key", os::Value("x"), os::Value(7), std::nullopt, os::Value(),
       "Event attribute keys must be of type NSString. Ignoring entry 7:"},
      {"null value", os::Value(), os::Value("n"), std::nullopt, os::Value(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own capture, so its count does not include messages from the cases before
    // it.
    LogCapture caseLog;
    ANSAttributeDictionary d;
    d.addAttribute(c.value, c.key);
    if (c.expectKey) {
      ASSERT_EQ(d.dictionaryRepresentation().size(), 1u);
      EXPECT_EQ(d.dictionaryRepresentation().at(*c.expectKey), c.expectValue);
    } else {
      EXPECT_TRUE(d.dictionaryRepresentation().empty());
    }
    if (c.message) {
      EXPECT_EQ(caseLog.count(c.message), 1u);
    } else {
      EXPECT_TRUE(caseLog.lines().empty());
    }
  }
  // The cut value is still valid UTF-8 JSON.
  ANSAttributeDictionary cut;
  cut.addAttribute(os::Value(pairAtCut), os::Value("p"));
  // The judge reads whole logs, so the value is wrapped in one made by hand: a metadata line with
  // the 2-byte payload {} and a custom line whose length field is the size of the JSON text.
  EXPECT_EQ(judgeLogText(
                "1\tmetadata\t2\t{}\n1\tcustom\t" +
                std::to_string(os::JSON::write(os::Value(cut.dictionaryRepresentation())).size()) +
                "\t" + os::JSON::write(os::Value(cut.dictionaryRepresentation())) + "\n"),
            "ok 2");

  // Prices, booleans and NaN.
  ANSAttributeDictionary d;
  d.addPriceAttribute(*ANSDecimal::fromString("19.99"), "price");
  EXPECT_EQ(d.dictionaryRepresentation().at("price"), os::Value(int64_t{19990000}));
  // A whole number of millionths is kept as an integer, so it is written without a decimal point
  // or exponent.
  EXPECT_EQ(os::JSON::write(os::Value(d.dictionaryRepresentation())), "{\"price\":19990000}");
  d.addPriceAttribute(*ANSDecimal::fromString("0.0000001"), "tiny");
  // 0.0000001 times 1000000 is 0.1, which is no whole number; the fraction is kept and not rounded
  // to 0.
  EXPECT_EQ(d.dictionaryRepresentation().at("tiny").asDouble(), 0.1);
  // A fresh capture separates the two ways a price is left out: a missing one says nothing, while
  // one that is too large logs a message.
  LogCapture quiet;
  d.addPriceAttribute(std::nullopt, "none");
  EXPECT_FALSE(d.dictionaryRepresentation().count("none"));
  EXPECT_TRUE(quiet.lines().empty());
  d.addPriceAttribute(ANSDecimal::maximum(), "huge");
  EXPECT_FALSE(d.dictionaryRepresentation().count("huge"));
  EXPECT_EQ(quiet.count("Maximum value for a price attribute exceeded."), 1u);
  d.addBooleanAttribute(false, "ok");
  EXPECT_EQ(d.dictionaryRepresentation().at("ok"), os::Value("false"));
  d.addBooleanAttribute(std::nullopt, "maybe");
  EXPECT_FALSE(d.dictionaryRepresentation().count("maybe"));
  // The key gets a real value first, so its absence afterwards shows that NaN removed a held entry
  // and was not merely refused.
  d.addAttribute(os::Value(1.5), os::Value("n"));
  d.addAttribute(os::Value(std::nan("")), os::Value("n"));
  EXPECT_FALSE(d.dictionaryRepresentation().count("n")) << "NaN removes the key";
}

TEST_F(FormatTest, PredefinedEventsCarryTheirAttributesInOrderAndLeaveOutMissingOnes) {
  auto signUp = ANSPredefinedEvent::signUpEventWithMethod("mail", std::nullopt, std::nullopt);
  EXPECT_EQ(signUp->predefinedAttributes().dictionaryRepresentation(),
            (os::Dictionary{{"method", "mail"}}));
  EXPECT_TRUE(signUp->customAttributes().dictionaryRepresentation().empty());
  // Only the price and the success flag are given. A false flag is still a value and appears as
  // "false", while each missing argument leaves no key at all.
  auto purchase = ANSPredefinedEvent::purchaseEventWithPrice(*ANSDecimal::fromString("9.99"),
                                                             std::nullopt, false, std::nullopt,
                                                             std::nullopt, std::nullopt, {});
  EXPECT_EQ(purchase->predefinedAttributes().dictionaryRepresentation(),
            (os::Dictionary{{"item_price", int64_t{9990000}}, {"success", "false"}}));
  // An unfamiliar notification still gives an event, under a fixed name, so the result can be used
  // without a null check.
  EXPECT_EQ(ANSLifecycleEvent::eventWithNotification("SomethingElse")->name(),
            "unknown-notification");
  struct Flush {
    std::shared_ptr<ANSLifecycleEvent> event;
    bool flush;
  };
  // Among these four, installing and resigning active ask for a flush; launching and entering the
  // background do not.
  for (const auto& [event, flush] : std::vector<Flush>{
           {ANSLifecycleEvent::installEvent(), true},
           {ANSLifecycleEvent::appLaunchedEvent(), false},
           {ANSLifecycleEvent::eventWithNotification(os::kApplicationWillResignActiveNotification),
            true},
           {ANSLifecycleEvent::eventWithNotification(
                os::kApplicationDidEnterBackgroundNotification),
            false}}) {
    EXPECT_EQ(event->triggersFlush(), flush) << event->name();
  }
  // 7 lies outside the named states and gets the same text as 0, so an unexpected number in a
  // crash report still gives a payload.
  for (const auto& [state, text] : std::vector<std::pair<int, std::string>>{
           {0, "unknown"}, {1, "foreground"}, {2, "background"}, {7, "unknown"}}) {
    EXPECT_EQ(ANSCrashEvent::payloadStringForCrashState(state), text);
  }
}

TEST_F(FormatTest, SettingsGiveDefaultsForWhatIsMissing) {
  // Settings made from nothing are not valid, yet every getter asked here still answers with its
  // default.
  ANSSettings none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.maximumPayloadSize(), 8000);
  EXPECT_EQ(none.durudirURL(), kANSDefaultDurudirURL);
  // One entry is enough to make the settings valid. The getters below then fall back one by one,
  // so a section that is partly filled or absent does not disturb the others.
  ANSSettings one(
      os::Value(os::Dictionary{{"analytics", os::Dictionary{{"max_byte_size_per_file", 1000}}}}));
  EXPECT_TRUE(one.valid());
  EXPECT_EQ(one.maximumPayloadSize(), 1000);
  EXPECT_TRUE(one.shouldCollectAnalytics());
  EXPECT_TRUE(one.shouldCollectCustomEvents());
  EXPECT_TRUE(one.shouldCollectPredefinedEvents());
  // The defaults differ in direction: collecting is on unless it is switched off, forwarding is
  // off unless it is switched on.
  EXPECT_FALSE(one.shouldForwardToRudivozeAnalytics());
  EXPECT_FALSE(one.shouldIncludePurchaseEventsInForwardedRudivozeEvents());
  EXPECT_EQ(one.maxPendingSendFiles(), 100);
  EXPECT_EQ(one.flushInterval(), 0.0);
  EXPECT_EQ(one.samplingRate(), 1);
  // Timeouts are in seconds: 21600 is six hours, and 3600, used for low power, is one hour.
  EXPECT_EQ(one.defaultUploadTimeout(), 21600.0);
  EXPECT_EQ(one.lowPowerUploadTimeout(), 3600.0);
  ANSSettings off(
      os::Value(os::Dictionary{{"features", os::Dictionary{{"collect_analytics", false}}}}));
  EXPECT_FALSE(off.shouldCollectAnalytics());
}

TEST_F(FormatTest, MetadataHasItsKeysAndTheBetaTokenOnlyInItsOwnForm) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> unwrapped;
  };
  // A token counts only as "2:" followed by a single part. Another number, no prefix or a further
  // colon, as in "2:a:b", gives no token instead of a partly cut one.
  for (const auto& c : std::vector<Case>{{"2:abc", "abc"},
                                         {"abc", std::nullopt},
                                         {"3:abc", std::nullopt},
                                         {"2:a:b", std::nullopt},
                                         {std::nullopt, std::nullopt}}) {
    EXPECT_EQ(ANSMetadata::unwrapBetaToken(c.token), c.unwrapped) << c.token.value_or("(none)");
  }
  auto plain = metadata()->dictionaryRepresentationWithStartTime(77);
  ASSERT_TRUE(plain);
  // The count pins the whole set of keys, so adding one to the metadata means changing this number
  // and the 19 below, which is the same set plus the beta token.
  EXPECT_EQ(plain->size(), 18u);
  EXPECT_FALSE(plain->count("beta_tester_token"));
  EXPECT_EQ(plain->at("generator"), os::Value("Durudir iOS SDK/1.4.0"));
  EXPECT_EQ(plain->at("api_key"), os::Value(kAPIKey));
  // The start time is the argument passed in, not the clock, which stands at 1700000000 here.
  EXPECT_EQ(plain->at("started_at").asUInt64(), 77u);
  EXPECT_EQ(plain->at("bundle_id"), os::Value("net.morvi.alarm"));
  EXPECT_EQ(plain->at("bundle_version"), os::Value("42"));
  EXPECT_EQ(plain->at("bundle_short_version"), os::Value("1.3"));
  EXPECT_EQ(plain->at("platform"), os::Value("iOS"));
  EXPECT_EQ(plain->at("model"), plain->at("machine"));
  EXPECT_EQ(plain->at("install_id"), os::Value(Dezudo::sharedSDK()->installID()));
  auto beta = metadata("2:tok")->dictionaryRepresentationWithStartTime(1);
  EXPECT_EQ(beta->size(), 19u);
  EXPECT_EQ(beta->at("beta_tester_token"), os::Value("tok"));
}

TEST_F(FormatTest, CrashMetadataRotatesAndAnUnreadableFileCountsAsEmpty) {
  const std::string path = dir + "/crash_metadata";
  auto meta = metadata();
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    os::Dictionary previous;
  };
  for (const auto& c : std::vector<Case>{
           {"none stored", std::nullopt, {}},
           {"stored object", std::string("{\"session_id\":\"old\"}"), {{"session_id", "old"}}},
           {"garbage", std::string("{\"session_id\":"), {}},
           {"not an object", std::string("[1,2]"), {}}}) {
    SCOPED_TRACE(c.what);
    // Every case puts the file back to what an earlier run would have left, since the rotation in
    // the case before has overwritten it.
    std::filesystem::remove(path);
    if (c.stored) std::ofstream(path) << *c.stored;
    ANSRotateCrashMetadataOperation rotate(path, meta);
    // main is called directly, so the rotation is finished on this thread before its result is
    // read.
    rotate.main();
    ASSERT_TRUE(rotate.crashMetadata());
    // The operation hands back what the file held before it was replaced. Cut-off JSON and valid
    // JSON that is not an object both count as an empty dictionary, just like no file.
    EXPECT_EQ(rotate.crashMetadata()->rawMetadataDictionary(), c.previous);
    auto now = os::JSON::parse(slurp(path));
    EXPECT_EQ(now["session_id"], os::Value(Dezudo::sharedSDK()->executionIdentifier()));
    // The new file carries this run's start, taken from the virtual clock, and not anything from
    // the old contents.
    EXPECT_EQ(now["started_at"].asUInt64(), 1700000000u);
    // The previous run's crash is still written, with what is known.
    auto crash = std::make_shared<ANSCrashEvent>(os::Date{1699999999.5}, 1);
    // The three cases with an empty dictionary share the name crash-0.log, so the file is removed
    // first; otherwise the later ones would append and get no metadata line.
    const std::string log = dir + "/crash-" + std::to_string(c.previous.size()) + ".log";
    std::filesystem::remove(log);
    ASSERT_TRUE(write(crash, *rotate.crashMetadata(), log));
    auto lines = splitLines(slurp(log));
    ASSERT_EQ(lines.size(), 2u);
    // The metadata line repeats the earlier run's dictionary unchanged. Nothing from the current
    // run is filled in, so with nothing known the payload is an empty object.
    EXPECT_EQ(os::JSON::parse(splitFields(lines[0])[3]), os::Value(c.previous));
    // The crash lies half a second before the present run began and keeps its own time:
    // 1699999999.5 s is 1699999999500 ms.
    EXPECT_EQ(splitFields(lines[1])[0], "1699999999500");
  }
}

// The kit's folder swapped for a link to an outside folder holding files
// of the kit's names, again and again while the crash metadata rotates, the
// clean-up removes a stray file and a log is compressed and packaged: each
// looks, reads, removes, renames and writes within the folder held open,
// so nothing outside is read, changed, added or removed.
TEST_F(FormatTest, AFolderSwappedForALinkDuringItsWorkChangesNothingOutside) {
  auto meta = metadata();
  struct Case {
    const char* what;
    const char* name;
    std::function<void()> run;
  };
  // Each operation gets its paths as text under dir, the name that is being swapped, so it may
  // meet the link at any step of its work.
  const std::vector<Case> cases = {
      {"crash metadata rotated", "crash_metadata",
       [&] { ANSRotateCrashMetadataOperation(dir + "/crash_metadata", meta).main(); }},
      {"a stray file cleaned up", "stray.tmp", [&] { ANSCleanupFilesOperation(dir, 10).main(); }},
      {"a log compressed", "A.log",
       [&] { ANSCompressLogOperation(dir + "/A.log", dir + "/A.gz").main(); }},
      {"a compressed log packaged", "A.gz",
       [&] { ANSPackageLogOperation(dir + "/A.gz", dir + "/P.multipartmime", "P").main(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morvi_test::ScopedTempDir outsideDir("durudir-swap");
    const std::string outside = outsideDir.path().string();
    // The outside file has the very name the operation works on, so following the link even once
    // would read, change or remove it.
    std::ofstream(outside + "/" + c.name) << "{\"theirs\":1}";
    // Lists every outside file as name and contents together, which shows an edit as well as an
    // added or removed file. The order of a directory listing is unspecified, hence the sort.
    auto outsideNames = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(outside))
        names.push_back(e.path().filename().string() + "=" + slurp(e.path().string()));
      std::sort(names.begin(), names.end());
      return names;
    };
    const auto before = outsideNames();
    LogCapture log;
    {
      morvi_test::FolderSwap swap(dir, outside);
      ASSERT_GE(swap.fd(), 0);
      // One pass might miss the moment of the swap, so the work is repeated up to 200 times,
      // stopping at the first difference outside.
      for (int i = 0; i < 200 && outsideNames() == before; ++i) {
        // The operation may use up its input, so the file is made anew for each round. Opening it
        // through the held descriptor puts it in the kit's own folder even while the path leads to
        // the link.
        const int fd = ::openat(swap.fd(), c.name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
          EXPECT_EQ(2, ::write(fd, "{}", 2));
          ::close(fd);
        }
        c.run();
      }
    }
    // Compared once more after the swap object is gone, so that a change made in the last round is
    // caught too.
    EXPECT_EQ(outsideNames(), before);
  }
}

}  // namespace

TEST_F(FormatTest, CustomEventPayloadsAreTheTextOfTheirDictionaryWhateverTheAttributes) {
  // The payload is written straight from the attributes when all are kept as
  // given, through the dictionary otherwise: the text must be the same.
  LogCapture log;
  // 21 entries is exactly the number an attribute dictionary holds, and the added key makes 22, so
  // the two cases stand on either side of the limit.
  os::Dictionary many;
  for (int i = 0; i < 21; ++i) many["k" + std::to_string(100 + i)] = i;
  os::Dictionary tooMany = many;
  tooMany["k999"] = 1;
  const std::string long101(101, 'x');
  // The cases mix attributes that are kept as given with ones that are cut, dropped or refused, so
  // that both ways of making the text are used. A 100-byte key and value sit on the length limit
  // and 101 is one past it. The last two are not valid UTF-8: \xC3 needs a continuation byte and
  // \x28 is none, and \xFF cannot occur at all.
  const std::vector<std::pair<std::string, std::optional<os::Dictionary>>> cases = {
      {"plain", os::Dictionary{{"alarm", "Kitchen"}, {"index", 7}, {"armed", "true"}}},
      {"none", std::nullopt},
      {"empty", os::Dictionary{}},
      {"numbers", os::Dictionary{{"i", int64_t{-5}},
                                 {"u", uint64_t{18446744073709551615ull}},
                                 {"d", 0.1},
                                 {"b", true},
                                 {"f", false}}},
      {"escapes", os::Dictionary{{"q\"k", "a\\b\n\t\x01\"c"}, {"é", "ü€😀"}}},
      {"nulls", os::Dictionary{{"a", os::Value()}, {"b", "kept"}}},
      {"21 entries", many},
      {"22 entries", tooMany},
      {"long key", os::Dictionary{{long101, "v"}, {"short", "w"}}},
      {"long value", os::Dictionary{{"k", long101}}},
      {"100 bytes", os::Dictionary{{std::string(100, 'k'), std::string(100, 'v')}}},
      {"nan", os::Dictionary{{"n", std::nan("")}, {"x", 1}}},
      {"infinite", os::Dictionary{{"n", HUGE_VAL}}},
      {"array", os::Dictionary{{"a", os::Array{1, 2}}, {"x", 1}}},
      {"date", os::Dictionary{{"d", os::Date{5.0}}}},
      {"bad value", os::Dictionary{{"v", std::string("\xC3\x28")}}},
      {"bad key", os::Dictionary{{std::string("\xFF"), "v"}}},
  };
  for (const auto& [what, attributes] : cases) {
    // Every attribute set is tried with a good and a bad name. The second ends in a lead byte with
    // nothing after it, so the failure comes from the name even when the attributes are fine.
    for (const std::string& name : {std::string("Alarm Armed"), std::string("bad\xC3")}) {
      ANSCustomEvent event(name, attributes);
      os::ErrorPtr error;
      // The text made through the dictionary is the reference, and its error decides whether the
      // direct way has to fail as well.
      const std::string expected =
          os::JSON::write(os::Value(event.dictionaryRepresentation()), {}, &error);
      // The text already in the string shows that the payload is appended and does not replace
      // what the caller has built so far.
      std::string out = "prefix";
      const bool ok = event.appendPayloadJSON(out);
      EXPECT_EQ(ok, !error) << what << " / " << name;
      if (ok) {
        EXPECT_EQ(out, "prefix" + expected) << what;
      }
      // The formatted line has to agree too: an event whose payload fails gives no line, not one
      // with a cut or empty payload.
      auto line = ANSWriteEventOperation::generateFormattedLogLineWithEvent(event);
      ASSERT_EQ(line.has_value(), !error) << what;
      if (line) {
        EXPECT_EQ(*line, std::to_string(
                             static_cast<uint64_t>(event.timestamp().secondsSince1970 * 1000.0)) +
                             "\tcustom\t" + std::to_string(expected.size()) + "\t" + expected)
            << what;
      }
    }
  }
}

TEST_F(FormatTest, WritesRelativeToTheDirectoryFindTheDirectoryThereNow) {
  LogCapture log;
  auto meta = metadata();
  const std::string sub = dir + "/held";
  std::filesystem::create_directories(sub);
  // The descriptor stands for this directory itself and not for its path, so it goes on meaning
  // the old one after the directory is removed and made again.
  const int held = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto writeAt = [&](const std::string& path, int fd) {
    ANSWriteEventOperation op(ANSLifecycleEvent::appLaunchedEvent(), *meta, path, nullptr, fd);
    op.start();
    return op.success();
  };
  ASSERT_TRUE(writeAt(sub + "/a.log", held));
  ASSERT_TRUE(writeAt(sub + "/a.log", held));
  // Two writes give three lines: the second finds the file through the same descriptor and adds no
  // second metadata line.
  EXPECT_EQ(judgeLogText(slurp(sub + "/a.log")), "ok 3");
  // The directory replaced: the path finds the new one.
  std::filesystem::remove_all(sub);
  std::filesystem::create_directories(sub);
  // The held descriptor now means a removed directory while the path names a new one. The write
  // must notice this and go by the path, where the new file gets its own metadata line, hence "ok
  // 2".
  ASSERT_TRUE(writeAt(sub + "/a.log", held));
  EXPECT_EQ(judgeLogText(slurp(sub + "/a.log")), "ok 2");
  // Gone: nothing is written anywhere, and a failed new file is not left.
  std::filesystem::remove_all(sub);
  EXPECT_FALSE(writeAt(sub + "/a.log", held));
  // The failed write must not bring the missing directory back either.
  EXPECT_FALSE(std::filesystem::exists(sub));
  std::filesystem::create_directories(sub);
  // A new descriptor for the directory that is there now, so the failure below comes from the full
  // writer and not from an outdated directory.
  const int fresh = ::open(sub.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ANSWriteEventOperation failing(ANSLifecycleEvent::appLaunchedEvent(), *meta, sub + "/b.log",
                                 fullFor("log"), fresh);
  failing.start();
  EXPECT_FALSE(failing.success());
  EXPECT_FALSE(std::filesystem::exists(sub + "/b.log"));
  ::close(fresh);
  ::close(held);
}
