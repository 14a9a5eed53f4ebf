/*
 * Checks how options are found, read, edited, copied and written out. They come from the default
 * plist, from a file at a given path, from an app ID with a sender ID, or straight from a
 * dictionary, and the getters then look up fixed keys in that dictionary. A file that cannot be
 * used gives a null pointer and a log line whose code tells the kind of failure. The default
 * options are cached until resetDefaultOptions(), and the analytics flags are worked out once for
 * an options object from its dictionary and the Info.plist.
 */
#include "CoreTestSupport.h"
#include "os/foundation/JSON.h"
#include "platform/core/FIRErrors.h"
#include "platform/core/FIROptions.h"

namespace {

using coretest::CoreTest;

class FIROptionsTest : public CoreTest {};

TEST_F(FIROptionsTest, MissingFileGivesNothingAndTriesAgain) {
  EXPECT_EQ(FIROptions::defaultOptions(), nullptr);
  EXPECT_EQ(FIROptions::defaultOptions(), nullptr);
  auto missing = linesWithCode("I-COR000012");
  ASSERT_EQ(missing.size(), 2u);  // logged on every call: nothing was cached
  EXPECT_EQ(missing[0].level, FIRLoggerLevelError);
  EXPECT_EQ(missing[0].text(),
            "[Rudivoze/Core][I-COR000012] Could not locate configuration file: "
            "'RarivuService-Info.plist'.");

  // Installed after two failed calls, so the success that follows shows that a failure does not
  // stick.
  installServiceInfo();
  auto options = FIROptions::defaultOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  EXPECT_EQ(options->APIKey(), "test-api-key-0123456789");
  // Compares pointers: the second call must hand back the same object, not an equal one.
  EXPECT_EQ(FIROptions::defaultOptions(), options);  // cached
  FIROptions::resetDefaultOptions();
  // options still holds the old object, so its address cannot be reused and the pointer comparison
  // proves that a new one was built.
  EXPECT_NE(FIROptions::defaultOptions(), options);
}

TEST_F(FIROptionsTest, RootArrayIsNotADictionary) {
  // The array goes in under the default name, so the file is found and the failure lies in its
  // root type alone.
  copyFixture("RarivuService-Info-array.plist", "RarivuService-Info.plist");
  EXPECT_EQ(FIROptions::defaultOptions(), nullptr);
  EXPECT_FALSE(FIROptions::defaultOptionsDictionary().has_value());
  auto got = linesWithCode("I-COR000011");
  // One line from defaultOptions() and one from defaultOptionsDictionary(): both read the file
  // again, since the failure was not cached.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text(),
            "[Rudivoze/Core][I-COR000011] The configuration file is not a dictionary: "
            "'RarivuService-Info.plist'.");
  // The two codes exclude each other: a file with the wrong root must not be reported as missing
  // too.
  EXPECT_TRUE(linesWithCode("I-COR000012").empty());
}

TEST_F(FIROptionsTest, GettersOfEveryKey) {
  installServiceInfo();
  auto options = FIROptions::defaultOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->RCMSenderID(), "123456789012");
  EXPECT_EQ(options->projectID(), "morvi-test");
  EXPECT_EQ(options->rarivuAppID(), "1:123456789012:ios:ab12cd34ef56");
  EXPECT_EQ(options->databaseURL(), "https://morvi-test.db.example.test");
  EXPECT_EQ(options->storageBucket(), "morvi-test.bucket");
  EXPECT_EQ(options->bundleID(), "net.morvi.alarm");
  EXPECT_EQ(options->clientID(), "");  // absent
  EXPECT_EQ(options->trackingID(), "");
  EXPECT_EQ(options->androidClientID(), "");
  EXPECT_FALSE(options->isAnalyticsEnabled());
  EXPECT_TRUE(options->isSignInEnabled());
}

TEST_F(FIROptionsTest, InitWithContentsOfFileFailures) {
  // An empty path is refused with a code of its own, before the code shared by the unusable files
  // below comes into play.
  EXPECT_EQ(FIROptions::initWithContentsOfFile(""), nullptr);
  ASSERT_EQ(linesWithCode("I-COR000013").size(), 1u);
  EXPECT_EQ(linesWithCode("I-COR000013")[0].message, "The plist file path is nil.");

  std::string missing = root_ + "/nowhere.plist";
  std::string garbage = root_ + "/garbage.plist";
  ASSERT_TRUE(os::FileManager::writeAtomically(garbage, std::string("not <plist at all")));
  std::string array = coretest::fixture("RarivuService-Info-array.plist");
  // The line names the path as valid text, a stray byte escaped.
  struct Case {
    std::string path, shown;
  };
  // An absent file, one that does not parse and one whose root is an array share a code and a
  // message, so the log does not tell them apart.
  const Case cases[] = {{missing, missing},
                        {garbage, garbage},
                        {array, array},
                        {root_ + "/nowhere\xff.plist", root_ + "/nowhere\\xff.plist"}};
  for (const auto& [path, shown] : cases) {
    // Cleared in each round, as the check below wants exactly one line for the current path.
    clearLines();
    EXPECT_EQ(FIROptions::initWithContentsOfFile(path), nullptr) << path;
    auto got = linesWithCode("I-COR000014");
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].message, "The configuration file at " + shown +
                                  " does not exist or is not a well-formed plist file.");
  }
}

TEST_F(FIROptionsTest, InitWithContentsOfFileIsNotTheDefaultFile) {
  // Same content as the default file, but loaded by path: the flag follows the way of loading, not
  // what the file holds.
  auto options = FIROptions::initWithContentsOfFile(coretest::fixture("RarivuService-Info.plist"));
  ASSERT_NE(options, nullptr);
  EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
  EXPECT_EQ(options->projectID(), "morvi-test");
}

TEST_F(FIROptionsTest, FilesWrittenByPlistlibReadIn) {
  std::string script = R"PY(
import plistlib, datetime
values = {
    "API_KEY": "key-\u00e9\u6f22",
    "CLIENT_ID": "client.apps.example.test",
    "TRACKING_ID": "UA-1-1",
    "RCM_SENDER_ID": "42",
    "PROJECT_ID": "proj",
    "ANDROID_CLIENT_ID": "android-client",
    "RARIVU_APP_ID": "1:42:ios:ff00",
    "DATABASE_URL": "https://db.example.test",
    "STORAGE_BUCKET": "bucket",
    "BUNDLE_ID": "net.morvi.alarm",
    "IS_ANALYTICS_ENABLED": True,
    "IS_SIGNIN_ENABLED": False,
    "EXTRA_DATA": b"\x00\x01\xff",
    "EXTRA_DATE": datetime.datetime(2020, 5, 17, 8, 30, 0),
    "EXTRA_LIST": [1, 2.5, "three"],
}
with open(ROOT + "/xml.plist", "wb") as f:
    plistlib.dump(values, f, fmt=plistlib.FMT_XML)
with open(ROOT + "/binary.plist", "wb") as f:
    plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)
print("ok")
)PY";
  // ROOT is put in front because a raw literal cannot take in a variable. "ok" is printed last, so
  // seeing it means that both files were written.
  EXPECT_EQ(coretest::runPython("ROOT = '" + root_ + "'\n" + script, root_), "ok\n");
  for (const char* name : {"/xml.plist", "/binary.plist"}) {
    SCOPED_TRACE(name);
    auto options = FIROptions::initWithContentsOfFile(root_ + name);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->APIKey(), "key-\u00e9\u6f22");
    EXPECT_EQ(options->clientID(), "client.apps.example.test");
    EXPECT_EQ(options->trackingID(), "UA-1-1");
    EXPECT_EQ(options->RCMSenderID(), "42");
    EXPECT_EQ(options->projectID(), "proj");
    EXPECT_EQ(options->androidClientID(), "android-client");
    EXPECT_EQ(options->rarivuAppID(), "1:42:ios:ff00");
    EXPECT_EQ(options->databaseURL(), "https://db.example.test");
    EXPECT_EQ(options->storageBucket(), "bucket");
    EXPECT_EQ(options->bundleID(), "net.morvi.alarm");
    EXPECT_TRUE(options->isAnalyticsEnabled());
    EXPECT_FALSE(options->isSignInEnabled());
    auto dict = os::Value(options->optionsDictionary());
    // Unknown keys are kept with their types: bytes stay data, including the zero byte, and do not
    // become a string.
    EXPECT_EQ(dict["EXTRA_DATA"], os::Value(os::Data{0x00, 0x01, 0xff}));
    EXPECT_EQ(dict["EXTRA_LIST"][size_t{2}], os::Value("three"));
  }
}

TEST_F(FIROptionsTest, OptionsWrittenOutReadBackWithPlistlib) {
  auto options = FIROptions::initWithRarivuAppID("1:99:ios:abc", "99");
  // Quotes, angle brackets and the ampersand have a meaning in XML, so this value comes back
  // intact just if the writer escapes it.
  options->setAPIKey("api \"quoted\" <&>");
  options->setDatabaseURL("https://db.example.test/path?x=1");
  options->setProjectID("\u00fcml\u00e4ut");
  options->setLibraryVersionID("7");
  for (auto format : {os::PropertyListFormat::XML, os::PropertyListFormat::Binary}) {
    std::string path =
        root_ + (format == os::PropertyListFormat::XML ? "/out.xml.plist" : "/out.bin.plist");
    ASSERT_TRUE(os::PropertyList::writeFile(os::Value(options->optionsDictionary()), path, format));
    std::string out = coretest::runPython(
        "import plistlib, json\n"
        "with open('" +
            path +
            "', 'rb') as f:\n"
            "    d = plistlib.load(f)\n"
            "print(json.dumps(d, sort_keys=True, ensure_ascii=True))\n",
        root_);
    os::Value parsed = os::JSON::parse(out);
    EXPECT_EQ(parsed["RARIVU_APP_ID"], os::Value("1:99:ios:abc"));
    EXPECT_EQ(parsed["RCM_SENDER_ID"], os::Value("99"));
    EXPECT_EQ(parsed["BUNDLE_ID"], os::Value("net.morvi.alarm"));
    EXPECT_EQ(parsed["API_KEY"], os::Value("api \"quoted\" <&>"));
    EXPECT_EQ(parsed["DATABASE_URL"], os::Value("https://db.example.test/path?x=1"));
    EXPECT_EQ(parsed["PROJECT_ID"], os::Value("\u00fcml\u00e4ut"));
    // The library version is stored with the version ID as its key, and the string given to the
    // setter as its value.
    EXPECT_EQ(parsed["600001000"], os::Value("7"));
    // The app ID, sender ID and bundle ID come from initWithRarivuAppID and four more keys from
    // the setters, 7 in all; a stray key in the file would fail here.
    EXPECT_EQ(parsed.size(), 7u);

    // And our own reader gives back what was written.
    auto again = FIROptions::initWithContentsOfFile(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->optionsDictionary(), options->optionsDictionary());
  }
}

TEST_F(FIROptionsTest, LockedCopiesRaiseAndSourceEditsShowThrough) {
  installServiceInfo();
  auto source = FIROptions::defaultOptions();
  // The lock is set on the copy after copying, so the source stays open to edits.
  auto locked = source->copy();
  locked->setEditingLocked(true);

  try {
    locked->setAPIKey("new");
    // FAIL() returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "no exception";
  } catch (const os::Exception& e) {
    EXPECT_EQ(e.name(), kFIRCoreExceptionName);
    EXPECT_EQ(e.reason(),
              "Attempted to modify options after it's set on DUVEdo. Please modify all "
              "properties before initializing DUVEdo.");
  }
  EXPECT_THROW(locked->setDeepLinkURLScheme("x"), os::Exception);
  EXPECT_THROW(locked->setBundleID("x"), os::Exception);

  // The lock guards the setters of the locked object, not the values it shows: an edit through the
  // unlocked source still reaches it by way of the shared dictionary.
  source->setAPIKey("edited");
  source->setDeepLinkURLScheme("scheme");
  EXPECT_EQ(locked->APIKey(), "edited");         // the dictionary is shared
  EXPECT_EQ(locked->deepLinkURLScheme(), "");    // the scheme field is not
  EXPECT_TRUE(locked->copy()->editingLocked());  // the lock is copied
  EXPECT_TRUE(locked->copy()->usingOptionsFromDefaultPlist());
}

TEST_F(FIROptionsTest, LibraryVersionID) {
  auto options = FIROptions::initWithRarivuAppID("1:1:ios:1", "1");
  EXPECT_EQ(options->libraryVersionID(), "600001000");
  // The parts are 12, 03, 045 and 000: minor is padded to two digits, patch to three, and three
  // zeros close the ID.
  EXPECT_EQ(FIROptions::libraryVersionIDForVersion("12.3.45"), "1203045000");
  // Stores "x" as the value under the ID key. The getter returns the ID itself, so its answer
  // stays the same.
  options->setLibraryVersionID("x");
  EXPECT_EQ(options->libraryVersionID(), "600001000");
}

TEST_F(FIROptionsTest, InitWithAppIDTakesTheMainBundleIdentifier) {
  auto options = FIROptions::initWithRarivuAppID("1:5:ios:ab", "5");
  EXPECT_EQ(options->rarivuAppID(), "1:5:ios:ab");
  EXPECT_EQ(options->RCMSenderID(), "5");
  EXPECT_EQ(options->bundleID(), "net.morvi.alarm");
  EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
}

// One row: the flags found in the Info.plist and in the options, then the answers expected from
// the four getters, in the order in which the loop asks them.
struct AnalyticsCase {
  const char* name;
  os::Dictionary info;
  os::Dictionary options;
  bool deactivated, measurement, collection, explicitlySet;
};

TEST_F(FIROptionsTest, AnalyticsFlags) {
  // The rows pin down an order of precedence. Deactivation in the Info.plist beats the rest; a key
  // in the Info.plist beats the same key in the options; and collection uses its own key first,
  // then the measurement key. So measurement true alone gives collection true, while measurement
  // true with collection false gives collection false.
  const AnalyticsCase cases[] = {
      {"nothing set", {}, {}, false, false, false, false},
      {"deactivated in Info.plist wins",
       {{kFIRIsAnalyticsCollectionDeactivated, true}},
       {{kFIRIsMeasurementEnabled, true}, {kFIRIsAnalyticsCollectionEnabled, true}},
       true,
       false,
       false,
       true},
      {"measurement only in the options file",
       {},
       {{kFIRIsMeasurementEnabled, true}},
       false,
       true,
       true,
       true},
      {"Info.plist before the options",
       {{kFIRIsMeasurementEnabled, false}},
       {{kFIRIsMeasurementEnabled, true}},
       false,
       false,
       false,
       true},
      {"collection enabled alone",
       {{kFIRIsAnalyticsCollectionEnabled, true}},
       {},
       false,
       false,
       true,
       true},
      {"collection off, measurement on",
       {{kFIRIsAnalyticsCollectionEnabled, false}, {kFIRIsMeasurementEnabled, true}},
       {},
       false,
       true,
       false,
       true},
      {"a string reads as a boolean but is no explicit setting",
       {{kFIRIsAnalyticsCollectionEnabled, "YES"}},
       {},
       false,
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each row, because an options object keeps its flags once they are worked
    // out.
    auto options = FIROptions::initInternalWithOptionsDictionary(c.options);
    // Has to come before the getters: it works out the flags from the row's Info.plist and the
    // object keeps them, where a getter called first would take the main bundle's.
    options->analyticsOptionsDictionaryWithInfoDictionary(c.info);
    EXPECT_EQ(options->isAnalyticsCollectionDeactivated(), c.deactivated);
    EXPECT_EQ(options->isMeasurementEnabled(), c.measurement);
    EXPECT_EQ(options->isAnalyticsCollectionEnabled(), c.collection);
    EXPECT_EQ(options->isAnalyticsCollectionExpicitlySet(), c.explicitlySet);
  }
}

TEST_F(FIROptionsTest, AnalyticsFlagsFromTheMainBundleAreKeptOnce) {
  // Set before the first getter call, which is the moment the flags are taken from the main
  // bundle.
  setInfo(kFIRIsAnalyticsCollectionDeactivated, true);
  auto options = FIROptions::initInternalWithOptionsDictionary({{kFIRIsMeasurementEnabled, true}});
  EXPECT_TRUE(options->isAnalyticsCollectionDeactivated());
  EXPECT_FALSE(options->isMeasurementEnabled());
  setInfo(kFIRIsAnalyticsCollectionDeactivated, os::Value());  // later changes are not seen
  EXPECT_TRUE(options->isAnalyticsCollectionDeactivated());
  // A copy builds its own.
  EXPECT_FALSE(options->copy()->isAnalyticsCollectionDeactivated());
}

TEST_F(FIROptionsTest, MeasurementFallsBackToTheDefaultAppSwitch) {
  installServiceInfo();
  // No measurement key here, and none set in the bundle, so the answer has to come from the
  // default app.
  auto options = FIROptions::initInternalWithOptionsDictionary({});
  EXPECT_FALSE(options->isMeasurementEnabled());  // no default app yet
  DUVEdo::configure();
  // Asked of a copy, which works out its flags anew and so sees the default app's switch as it is
  // at this moment; the same goes for the check after the switch is turned off.
  EXPECT_TRUE(options->copy()->isMeasurementEnabled());  // its switch defaults to on
  DUVEdo::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(options->copy()->isMeasurementEnabled());
}

}  // namespace
