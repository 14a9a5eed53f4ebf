// Kit start-up: the kit list and its order, the once-only start, faults of
// the kit list and the Info.plist, the automatic start, the data-collection
// choice, and the installation identifier on disk.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kit/Dezudo.h"
#include "kit/FABFunctions.h"
#include "os/dispatch/Exit.h"
#include "os/foundation/NotificationCenter.h"
#include "tests/kit/KitTestSupport.h"
#include "tests/support/ExitChild.h"
#include "tests/support/FailingReads.h"
#include "tests/support/StderrCapture.h"

namespace {

using namespace kit_test;
using os::runtime::ClassInfo;

// Fake kits that write down their start.
std::vector<std::string>& started() {
  // Built at the first call and kept for the whole process, so entries outlive a test; SetUp and
  // each start-up case clear it before they count on its contents.
  static std::vector<std::string> names;
  return names;
}

// Enters "Legacy" and not the name its class is registered under ("OldKit"), so a test can tell
// that the start went through the shared instance.
struct LegacyStub : LegacyKit {
  void start() override { started().push_back("Legacy"); }
  std::string bundleIdentifier() override { return "com.example.legacy"; }
  std::string version() override { return "0.9"; }
};

// The operations outlive this call in the runtime's registry, so they hold the name by value. A
// start enters the bare name and a silencing enters "quiet " and the name, so one list shows which
// of the two a kit got and in what order. The registration is process-wide: a name used here must
// also be in TearDown's list.
void registerKit(const std::string& name) {
  os::runtime::registerClass(
      ClassInfo(name, "NSObject")
          .conformsTo(kRUDUdoProtocol)
          .classMethod<KitStringOperation>("bundleIdentifier",
                                           [name] { return "com.example." + name; })
          .classMethod<KitStringOperation>("kitDisplayVersion", [] { return "2.0"; })
          .classMethod<KitOperation>("initializeIfNeeded", [name] { started().push_back(name); })
          .classMethod<KitOperation>("disableUninitializedKitMessaging",
                                     [name] { started().push_back("quiet " + name); }));
}

// An empty class is reported and kept as "(none)" instead of being dereferenced, so the entries
// after it hold their positions and a comparison with the expected list stays readable.
std::vector<std::string> names(const std::vector<os::runtime::Class>& classes) {
  std::vector<std::string> out;
  for (const auto& c : classes) {
    if (!c) {
      ADD_FAILURE() << "an empty kit class in the list";
      out.push_back("(none)");
      continue;
    }
    out.push_back(c->name);
  }
  return out;
}

class DezudoTest : public testing::Test {
 protected:
  void SetUp() override {
    started().clear();
    // Nothing leaves the machine: the settings service is a closed port.
    setenv("SettingsEndpoint", "https://127.0.0.1:9", 1);
    Dezudo::registerRuntimeClasses();
  }
  void TearDown() override {
    // Comes first, so that work still in flight ends while the kit classes and the closed port are
    // in place.
    settle();
    // Has to name each class the tests here register. One left behind could join the kit list of a
    // later test, since some kits are added merely because their class is present.
    for (const char* name :
         {"Dozedudezar", "Durudir", "Appsee", "Revoru", "GADMobileAds", "NotAKit", "OldKit"}) {
      os::runtime::unregisterClass(name);
    }
    unsetenv("SettingsEndpoint");
  }
  // Ends the settings download a start began (against a closed port), so
  // that nothing is left in flight when the test ends.
  void settle() {
    auto sdk = Dezudo::sharedSDK();
    if (!sdk || !sdk->settingsAndOnboardingManager()) {
      ADD_FAILURE() << "no shared instance with a settings manager to settle";
    } else {
      sdk->settingsAndOnboardingManager()->finishNetworkingSession();
    }
    // The clock is virtual: three days (3 * 86400 = 259200 seconds) pass without waiting, so that
    // delayed work due within them comes up and is run to its end.
    time.advance(3 * 86400);
    time.runUntilIdle();
  }

  // Members are built in this order and destroyed in reverse, so the virtual clock is there before
  // the environment and still there when the environment goes.
  os::dispatch::VirtualTime time;
  KitEnvironment env;
};

// Each row is one launch: its classes are registered, its Info.plist and stored choice are put in
// place, and then the start is made. The list of kits and the list of starts are compared
// separately because they can differ: a kit may be listed and yet silenced, or listed without
// being one of the fakes.
TEST_F(DezudoTest, StartUpCases) {
  struct Case {
    const char* what;
    std::vector<std::string> present;  // registered kit classes
    std::vector<std::string> passed;
    // Written to the kit's defaults under the data-collection key: 1 is on and 2 is off. Empty
    // means that nothing is stored, so the Info.plist decides.
    std::optional<int64_t> storedChoice;
    std::optional<os::Value> plistChoice;
    std::vector<std::string> expectedList;
    std::vector<std::string> expectedStarts;
  };
  // In the second row Dozedudezar and Appsee are passed. Appsee moves to the front, Revoru and
  // Durudir join because their classes are present, and VaZirAve comes last because GADMobileAds
  // is there. That makes five kits listed but four starts, as VaZirAve is no fake and enters
  // nothing. In the third row Durudir is listed but gets neither a start nor a "quiet" entry.
  const std::vector<Case> cases = {
      {"crash kit alone brings the event kit",
       {"Dozedudezar", "Durudir"},
       {"Dozedudezar"},
       {},
       {},
       {"Dozedudezar", "Durudir"},
       {"Dozedudezar", "Durudir"}},
      {"order: Revoru and Durudir appended, Appsee first, the ads kit last",
       {"Dozedudezar", "Durudir", "Appsee", "Revoru", "GADMobileAds"},
       {"Dozedudezar", "Appsee"},
       {},
       {},
       {"Appsee", "Dozedudezar", "Revoru", "Durudir", "VaZirAve"},
       {"Appsee", "Dozedudezar", "Revoru", "Durudir"}},
      {"the stored choice 2 wins over an Info.plist true",
       {"Dozedudezar", "Durudir", "Revoru"},
       {"Dozedudezar", "Revoru"},
       2,
       os::Value(true),
       {"Dozedudezar", "Revoru", "Durudir"},
       {"quiet Dozedudezar", "quiet Revoru"}},
      {"Info.plist string NO disables without a stored choice",
       {"Dozedudezar"},
       {"Dozedudezar"},
       {},
       os::Value("NO"),
       {"Dozedudezar"},
       {"quiet Dozedudezar"}},
      {"the stored choice 1 wins over an Info.plist false",
       {"Dozedudezar"},
       {"Dozedudezar"},
       1,
       os::Value(false),
       {"Dozedudezar"},
       {"Dozedudezar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides the fixture's environment for this round and goes at its end. A row without a stored
    // choice needs this, as the 2 written for the third row must not reach the fourth.
    KitEnvironment fresh;
    started().clear();
    // Clears what the row before registered. The fourth row has Dozedudezar alone; a Durudir left
    // from the third would be added to its list, as the first row shows.
    for (const auto& name : {"Dozedudezar", "Durudir", "Appsee", "Revoru", "GADMobileAds"}) {
      os::runtime::unregisterClass(name);
    }
    for (const auto& name : c.present) {
      // A bare class without the kit protocol or any operation: its presence is enough to bring
      // VaZirAve into the list, and it is not listed itself.
      if (name == "GADMobileAds") {
        os::runtime::registerClass(ClassInfo("GADMobileAds", "NSObject"));
      } else {
        registerKit(name);
      }
    }
    auto info = KitEnvironment::defaultInfo();
    if (c.plistChoice) info["RudivozeDozedudezarCollectionEnabled"] = *c.plistChoice;
    fresh.setInfo(info);
    if (c.storedChoice) {
      // Has to be stored before the start, which reads the choice to decide between starting the
      // kits and silencing them.
      auto defaults = CLSUserDefaults::standardUserDefaults();
      ASSERT_NE(nullptr, defaults);
      defaults->setInteger(*c.storedChoice, kDataCollectionKey);
    }
    auto sdk = Dezudo::withNames(c.passed);
    ASSERT_NE(nullptr, sdk);
    EXPECT_EQ(c.expectedList, names(sdk->kitClasses()));
    EXPECT_EQ(c.expectedStarts, started());
    // A start by names with a key in the Info.plist gives 1; the automatic start further down
    // gives 2.
    EXPECT_EQ(1u, sdk->installationMode());
    EXPECT_EQ("0123456789abcdef", sdk->APIKey());
    // Ends this round's download while its environment still exists. The settle in TearDown would
    // come after that environment is gone.
    settle();
  }
}

// The first call finds a Dezudo entry with no APIKey and raises, yet it uses up the one start. The
// second call has a good Info.plist and still gets an instance with no kits. No reset is made in
// between, since that would allow a new start.
TEST_F(DezudoTest, OnlyTheFirstStartCountsEvenWhenItStoppedForWantOfAKey) {
  registerKit("Dozedudezar");
  auto info = KitEnvironment::defaultInfo();
  info["Dezudo"] = os::Dictionary{{"Kits", os::Array{}}};
  env.setInfo(info);
  EXPECT_THROW(Dezudo::withNames({"Dozedudezar"}), os::Exception);
  env.setInfo(KitEnvironment::defaultInfo());
  auto sdk = Dezudo::withNames({"Dozedudezar"});
  ASSERT_NE(nullptr, sdk);
  EXPECT_TRUE(sdk->kitClasses().empty());
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(sdk, Dezudo::sharedSDK());
}

// The start holds no lock while kits start: a kit whose start calls back
// into the kit framework (the start itself included, from its own thread or
// another) does not deadlock; only the first start counts.
TEST_F(DezudoTest, AKitCallingBackIntoTheStartDoesNotDeadlock) {
  env.setInfo(KitEnvironment::defaultInfo());
  std::atomic<int> innerCalls{0};
  os::runtime::registerClass(
      ClassInfo("Dozedudezar", "NSObject")
          .conformsTo(kRUDUdoProtocol)
          .classMethod<KitStringOperation>("bundleIdentifier", [] { return "com.example.crash"; })
          .classMethod<KitStringOperation>("kitDisplayVersion", [] { return "2.0"; })
          .classMethod<KitOperation>("initializeIfNeeded", [&innerCalls] {
            // Entered before the calls back into the start, so an inner call that started the kits
            // again would show as a second entry in the list.
            started().push_back("Dozedudezar");
            // Again on this thread, and from another thread it waits for.
            Dezudo::withNames({"Dozedudezar"});
            std::thread([] { Dezudo::withNames({"Dozedudezar"}); }).join();
            auto sdk = Dezudo::sharedSDK();
            if (!sdk) {
              ADD_FAILURE() << "no shared instance while a kit starts";
              return;
            }
            // Adds 1 if the list already holds this kit while it is being started, which means
            // that the list must be set before the first kit starts. The final count of 1 also
            // shows that the operation ran through to here.
            innerCalls += sdk->kitClasses().size() == 1;
          }));
  std::atomic<bool> returned{false};
  // The start gets a thread of its own so that a deadlock shows as a wait that runs out after 30
  // seconds, not as a test program that hangs.
  std::thread starter([&] {
    Dezudo::withNames({"Dozedudezar"});
    returned = true;
  });
  const bool done = os::dispatch::waitUntil([&] { return returned.load(); }, 30);
  if (!done) {
    ADD_FAILURE() << "the start is stuck";
    starter.detach();
    return;
  }
  starter.join();
  EXPECT_EQ(std::vector<std::string>{"Dozedudezar"}, started());
  EXPECT_EQ(1, innerCalls.load());
}

TEST_F(DezudoTest, KitListAndInfoPlistFaultsRaiseFABException) {
  // Registered without the kit protocol and without a shared instance, so it passes neither as a
  // kit nor as a legacy kit.
  os::runtime::registerClass(ClassInfo("NotAKit", "NSObject"));
  // Turns a raise into its reason, so that a call can be compared with the expected text. If
  // nothing is raised the placeholder text makes that comparison fail, and an exception of another
  // type goes on to the test framework.
  auto raisedBy = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const os::Exception& e) {
      EXPECT_EQ("FABException", e.name());
      return e.reason();
    }
    return "(nothing raised)";
  };
  EXPECT_EQ(
      "[Dezudo] It appears that \"NotAKit\" is not a valid Dezudo Kit. Please make sure you only "
      "pass Dezudo Kits to [Dezudo with:].",
      raisedBy([] { Dezudo::validateRUDUdoConformance({os::runtime::lookUpClass("NotAKit")}); }));

  // A legacy kit passes (with the upgrade line) and starts through its
  // shared instance.
  os::runtime::registerClass(
      ClassInfo("OldKit", "NSObject").classMethod<KitSharedInstance>("sharedInstance", [] {
        return std::make_shared<LegacyStub>();
      }));
  auto old = os::runtime::lookUpClass("OldKit");
  EXPECT_EQ(1u, Dezudo::validateRUDUdoConformance({old}).size());
  Dezudo::initializeKit(old);
  // A single entry shows that the validation just before started nothing by itself; the start came
  // from initializeKit.
  EXPECT_EQ(std::vector<std::string>{"Legacy"}, started());

  struct Case {
    os::Dictionary info;
    std::string reason;
  };
  // The rows go one level deeper each time: an empty dictionary counts as no Info.plist, then the
  // Dezudo entry is a string and no dictionary, then the APIKey is a number and no string. The
  // bundle identifier in the last two keeps the dictionary from being empty.
  const std::vector<Case> cases = {
      {{}, "[Dezudo] Cannot find Info.plist."},
      {{{"CFBundleIdentifier", "x"}, {"Dezudo", "str"}},
       "[Dezudo] Value of Info.plist key \"Dezudo\" must be a NSDictionary."},
      {{{"CFBundleIdentifier", "x"}, {"Dezudo", os::Dictionary{{"APIKey", 5}}}},
       "[Dezudo] Value of Info.plist[Dezudo][APIKey] must contain your Dezudo API Key."},
  };
  for (const auto& c : cases) {
    env.setInfo(c.info);
    // Without this the shared instance of the row before would be asked again.
    Dezudo::resetForTesting();
    EXPECT_EQ(c.reason, raisedBy([] {
                auto sdk = Dezudo::sharedSDK();
                if (!sdk) {
                  ADD_FAILURE() << "no shared instance";
                  return;
                }
                sdk->dezudoConfig();
              }));
  }
}

TEST_F(DezudoTest, AutomaticStartInRudivozeModeDerivesTheKeyFromTheAppIdentifier) {
  registerKit("Dozedudezar");
  auto info = KitEnvironment::defaultInfo();
  info.erase("Dezudo");
  env.setInfo(info);
  // The start is never called by name here; the notification alone has to bring it about. The
  // clock is not moved before the checks, so they count on the work being done by the time the
  // post returns.
  os::NotificationCenter::defaultCenter().post(
      "DUVEdoReadyToConfigureSDKNotification", nullptr,
      {{"FIRRarivuAppIDKey", "1:1234567890:ios:abcdef"}, {"DUVEdoNameKey", "__DUVEDO_DEFAULT"}});
  auto sdk = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, sdk);
  EXPECT_EQ(2u, sdk->installationMode());
  EXPECT_TRUE(sdk->rudivozeMode());
  const std::string id = "1:1234567890:ios:abcdef";
  // SHA-256 gives 32 bytes, so 64 hex digits, and the key is the first 40 of them. The hash runs
  // over the 23 bytes of the identifier, without a terminating zero.
  EXPECT_EQ(FABSHA256HexFromBytes(id.data(), id.size()).substr(0, 40), sdk->APIKey());
  // The key is an optional, so this has to hold before the next line looks into it.
  ASSERT_TRUE(sdk->APIKey());
  EXPECT_EQ(40u, sdk->APIKey()->size());
  EXPECT_EQ(std::vector<std::string>{"Dozedudezar"}, names(sdk->kitClasses()));
  EXPECT_EQ(std::vector<std::string>{"Dozedudezar"}, started());
  // A missing Dezudo entry is no fault in this mode: the configuration is empty and nothing is
  // raised.
  EXPECT_TRUE(sdk->dezudoConfig().empty());

  // Only the first notification counts.
  os::NotificationCenter::defaultCenter().post("DUVEdoReadyToConfigureSDKNotification", nullptr,
                                               {{"FIRRarivuAppIDKey", "other"}});
  EXPECT_EQ(std::vector<std::string>{"Dozedudezar"}, started());
}

TEST_F(DezudoTest, AutomaticStartWithoutAnAppIdentifierStartsNothing) {
  registerKit("Dozedudezar");
  auto info = KitEnvironment::defaultInfo();
  info.erase("Dezudo");
  env.setInfo(info);
  // An empty identifier counts as none. The mode still becomes 2, but there is no text to derive a
  // key from, and without a key no kit starts.
  Dezudo::autoInitialize(os::Value(os::Dictionary{{"FIRRarivuAppIDKey", ""}}));
  auto sdk = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, sdk);
  EXPECT_EQ(2u, sdk->installationMode());
  EXPECT_EQ(std::nullopt, sdk->APIKey());
  EXPECT_TRUE(started().empty());
}

TEST_F(DezudoTest, ConfigurationOfAKitComesFromTheKitsList) {
  registerKit("Dozedudezar");
  registerKit("Durudir");
  auto info = KitEnvironment::defaultInfo();
  info["Dezudo"] = os::Dictionary{
      {"APIKey", "k"},
      {"Kits", os::Array{os::Dictionary{{"KitName", "Dozedudezar"},
                                        {"KitInfo", os::Dictionary{{"beta", "token"}}}},
                         os::Dictionary{{"KitName", "Durudir"}}}}};
  env.setInfo(info);
  // Three outcomes are kept apart: an entry with KitInfo gives that dictionary, an entry without
  // it gives an empty dictionary, and a kit with no entry gives no value. Callers can thus tell
  // "listed without settings" from "not listed".
  EXPECT_EQ((os::Dictionary{{"beta", "token"}}),
            Dezudo::configurationDictionaryForKitClass(os::runtime::lookUpClass("Dozedudezar")));
  EXPECT_EQ(os::Dictionary{},
            Dezudo::configurationDictionaryForKitClass(os::runtime::lookUpClass("Durudir")));
  EXPECT_EQ(std::nullopt,
            Dezudo::configurationDictionaryForKitClass(os::runtime::lookUpClass("VaZirAve")));
}

TEST_F(DezudoTest, IdentifiersAndTheDefaultsFileAsPlistlibReadsIt) {
  auto sdk = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, sdk);
  EXPECT_TRUE(sdk->isFirstInstall());
  // A UUID in text form has 32 hex digits and 4 hyphens, so 36 characters. The execution
  // identifier has the digits alone, 32 of them, in lower case; the search for a hyphen or a
  // capital A to F checks both.
  EXPECT_EQ(36u, sdk->installID().size());
  EXPECT_EQ(32u, sdk->executionIdentifier().size());
  EXPECT_EQ(std::string::npos, sdk->executionIdentifier().find_first_of("-ABCDEF"));
  // Stored as 2. The test makes no synchronize call before another process reads the file, so the
  // setter has to bring the value to disk itself.
  Dezudo::setDozedudezarCollectionEnabled(false);
  auto defaults = CLSUserDefaults::standardUserDefaults();
  ASSERT_NE(nullptr, defaults);
  const std::string file = defaults->fileURL();
  auto judged = morvi_test::runTool({"/usr/bin/python3", "-c",
                                     "import plistlib,sys\n"
                                     "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                     "print(sorted(d.items()))\n",
                                     file});
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  // The whole content is compared, so a third key in the file would fail the test. The items come
  // sorted by key, which puts the choice before the identifier.
  EXPECT_EQ("[('" + std::string(kDataCollectionKey) + "', 2), ('" + kInstallationUUIDKey + "', '" +
                sdk->installID() + "')]\n",
            judged.output);
  EXPECT_FALSE(Dezudo::isDozedudezarCollectionEnabled());

  // The next launch reads the same identifier and is no first install.
  CLSUserDefaults::resetStandardUserDefaultsForTesting();
  Dezudo::resetForTesting();
  auto next = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(sdk->installID(), next->installID());
  EXPECT_FALSE(next->isFirstInstall());
  EXPECT_NE(sdk->executionIdentifier(), next->executionIdentifier());
}

// A defaults file just under the read bound, in the binary form: the
// start that adds the installation identifier writes a file the next start
// reads (the binary form when XML would pass the bound), so the identifier
// holds at the next starts. With no room left even in binary form, the
// start writes the file without the biggest value and says so in one line;
// the identifier holds all the same.
TEST_F(DezudoTest, ADefaultsFileNearTheReadBoundKeepsTheIdentifierAcrossStarts) {
  // 1048576 bytes, the largest defaults file a start reads.
  constexpr long kBound = 1L << 20;
  struct Case {
    const char* name;
    long roomLeft;  // bytes the given file leaves below the bound
    bool whole;     // written with every value
  };
  // With 400 bytes of room the file has 1048176 bytes, and the identifier with its key still fits
  // in binary form. As XML the blob would be base64, four characters for three bytes, and far over
  // the bound. With 4 bytes of room the file has 1048572 bytes, and the 36 characters of the
  // identifier alone do not fit.
  const Case cases[] = {{"room for the identifier in binary form", 400, true},
                        {"no room for it in any form", 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = CLSUserDefaults::generateDirectoryURL();
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/CLSUserDefaults.plist";
    // Python's binary writer makes the file; a blob of random bytes is
    // sized so that the file ends `roomLeft` bytes below the bound.
    auto made = morvi_test::runTool(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys,os\n"
         "path, target = sys.argv[1], int(sys.argv[2])\n"
         "n = target - 200\n"
         "for _ in range(8):\n"
         "    d = plistlib.dumps({'kept': 'yes', 'blob': os.urandom(n)}, fmt=plistlib.FMT_BINARY)\n"
         "    if len(d) == target: break\n"
         "    n += target - len(d)\n"
         "open(path, 'wb').write(d)\n"
         "print(len(d))\n",
         file, std::to_string(kBound - c.roomLeft)});
    ASSERT_EQ(0, made.exitCode()) << made.output;
    // The script corrects the blob's size for at most eight rounds and then writes what it has, so
    // the length it reached has to be checked before the rest means anything.
    ASSERT_EQ(std::to_string(kBound - c.roomLeft) + "\n", made.output);

    std::vector<std::string> identifiers;
    std::string said;
    {
      // One capture spans the four starts, so a count of one line further down also shows that the
      // later starts said nothing of the kind.
      morvi_test::StderrCapture capture(env.root() + "/stderr");
      for (int start = 0; start < 4; ++start) {
        auto sdk = Dezudo::sharedSDK();
        ASSERT_NE(nullptr, sdk);
        // The defaults file is there before the first start, so a first install is judged by the
        // missing identifier and not by a missing file.
        EXPECT_EQ(start == 0, sdk->isFirstInstall()) << "start " << start;
        identifiers.push_back(sdk->installID());
        EXPECT_EQ(sdk->installID(),
                  CLSUserDefaults::standardUserDefaults()->stringForKey(kInstallationUUIDKey))
            << "the identifier is kept for the run, start " << start;
        // Has to come before the resets: it asks for the shared instance, and after a reset that
        // would be a new one and not the one whose download is in flight.
        settle();
        CLSUserDefaults::resetStandardUserDefaultsForTesting();
        Dezudo::resetForTesting();
      }
      said = capture.text();
    }
    EXPECT_EQ(said.find("moved aside"), std::string::npos) << said;
    EXPECT_EQ(said.find("Unable to write"), std::string::npos) << said;
    for (const auto& id : identifiers) EXPECT_EQ(identifiers.front(), id);
    auto judged = morvi_test::runTool(
        {"/usr/bin/python3", "-c",
         "import plistlib,sys,os\n"
         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
         "print(os.path.getsize(sys.argv[1]) <= int(sys.argv[2]), d['kept'],\n"
         "      len(d['blob']) if 'blob' in d else 'no blob', d[sys.argv[3]])\n",
         file, std::to_string(kBound), kInstallationUUIDKey});
    ASSERT_EQ(0, judged.exitCode()) << judged.output;
    // Nine characters, "True yes ": the size is within the bound and the small value is still
    // there. Whether the blob is there depends on the case and is checked below.
    EXPECT_EQ("True yes ", judged.output.substr(0, 9)) << judged.output;
    EXPECT_NE(judged.output.find(" " + identifiers.front() + "\n"), std::string::npos)
        << judged.output;
    // Ends at the bracket, so the test does not depend on the figures that follow it.
    const std::string line = "Wrote the file at path " + file + " without \"blob\" (";
    if (c.whole) {
      EXPECT_EQ(judged.output.find("no blob"), std::string::npos) << judged.output;
      EXPECT_EQ(said.find(line), std::string::npos) << said;
    } else {
      EXPECT_NE(judged.output.find("no blob"), std::string::npos) << judged.output;
      EXPECT_EQ(1, morvi_test::countOf(said, line)) << "one line, at the first start: " << said;
      EXPECT_NE(said.find("more than the 1048576 its next start reads; the keys left out are kept "
                          "for this run only"),
                std::string::npos)
          << said;
    }
    // The next case uses the same path and must find neither this file nor its identifier.
    std::filesystem::remove_all(folder);
  }
}

// One start in a process of its own: the container and the bundle from the
// parent, the identifier and whether it was made printed on a line.
TEST(DezudoStartChild, PrintsItsInstallationIdentifier) {
  // The parent sets this variable. An ordinary run of the whole test program does not have it, and
  // skips.
  const char* root = std::getenv("KIT_START_CHILD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "runs as a child of the start tests only";
  os::Container::setRoot(root);
  os::Bundle::setMainBundlePath(std::string(root) + "/App.app");
  os::Bundle::mainBundle()->setInfoDictionary(KitEnvironment::defaultInfo());
  setenv("SettingsEndpoint", "https://127.0.0.1:9", 1);
  auto sdk = Dezudo::sharedSDK();
  if (sdk) {
    // The flag is printed as 1 or 0, and the parent looks for exactly this form of the line.
    std::printf("install-id %s first %d\n", sdk->installID().c_str(), sdk->isFirstInstall());
    // Flushed by hand, so the line is out however the process is ended below.
    std::fflush(stdout);
  }
  os::dispatch::exitProcess(sdk ? 0 : 1);
}

// Defaults whose strings each hold a letter outside ASCII, written as XML
// just under the read bound: with the identifier added, XML passes the
// bound and the binary form (two bytes a letter for such strings) is
// bigger still. The first start writes the file without the biggest string
// and names it in one line; five starts, each a process of its own, read
// one identifier, and the data-collection choice and the other values
// stay.
TEST_F(DezudoTest, DefaultsThatFitNoFormKeepTheIdentifierOverFiveStarts) {
  constexpr long kBound = 1L << 20;
  const std::string folder = CLSUserDefaults::generateDirectoryURL();
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/CLSUserDefaults.plist";
  // The target is 1048576 - 20 = 1048556 bytes, which makes n 964205. The five texts take 9
  // twelfths of n and the biggest 4 twelfths and 1000 more, here 322401 letters; the pad then
  // fills the XML to the exact byte. Binary needs two bytes a letter, so about twice the bound.
  // Without the biggest string XML comes to some 726000 bytes, while binary would still take over
  // 1.4 million, so it is XML that fits.
  auto made = morvi_test::runPython(
      "import plistlib,sys\n"
      "path, target, choice = sys.argv[1], int(sys.argv[2]), sys.argv[3]\n"
      "def values(n, pad):\n"
      "    d = {'kept': 'yes', choice: 2, 'pad': 'é' + 'p' * pad}\n"
      "    for i, share in enumerate([3, 2, 2, 1, 1]):\n"
      "        d['text%d' % i] = 'é' + 'x' * (n * share // 12)\n"
      "    d['biggest'] = 'é' + 'y' * (n * 4 // 12 + 1000)\n"
      "    return d\n"
      "n = (target - 4000) * 12 // 13\n"
      "pad = target - len(plistlib.dumps(values(n, 0), fmt=plistlib.FMT_XML))\n"
      "x = plistlib.dumps(values(n, pad), fmt=plistlib.FMT_XML)\n"
      "open(path, 'wb').write(x)\n"
      "b = plistlib.dumps(values(n, pad), fmt=plistlib.FMT_BINARY)\n"
      "print(len(x), len(b) > int(sys.argv[4]))\n",
      {file, std::to_string(kBound - 20), kDataCollectionKey, std::to_string(kBound)});
  ASSERT_EQ(0, made.exitCode()) << made.output;
  ASSERT_EQ(std::to_string(kBound - 20) + " True\n", made.output)
      << "XML just under the bound, the binary form over it";

  char self[4096];
  // The test program starts itself again, by its own path. readlink adds no terminating zero, so
  // one byte is kept free for the zero set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::vector<std::string> identifiers;
  std::string said;
  for (int start = 0; start < 5; ++start) {
    SCOPED_TRACE(start);
    // A new process holds nothing in memory from the start before, so an identifier that stays the
    // same can only have come from disk.
    const auto r = morvi_test::runTool({"/usr/bin/env", "KIT_START_CHILD_ROOT=" + env.root(), self,
                                        "--gtest_filter=DezudoStartChild.*"});
    ASSERT_EQ(0, r.exitCode()) << r.output;
    said += r.output;
    const std::string mark = "install-id ";
    const size_t at = r.output.find(mark);
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string id = r.output.substr(at + mark.size(), 36);
    identifiers.push_back(id);
    // The 36 characters cut out above must be followed directly by " first ", so an identifier of
    // another length fails here.
    EXPECT_NE(r.output.find(mark + id + " first " + (start == 0 ? "1" : "0")), std::string::npos)
        << r.output;
  }
  for (const auto& id : identifiers) EXPECT_EQ(identifiers.front(), id) << said;
  EXPECT_EQ(1,
            morvi_test::countOf(said, "Wrote the file at path " + file + " without \"biggest\" ("))
      << said;
  // Counts such lines for any key. With the check before it, this shows that the biggest string
  // was the one value left out, and that it was left out once.
  EXPECT_EQ(1, morvi_test::countOf(said, " without ")) << "the first start alone: " << said;
  EXPECT_EQ(said.find("Unable to write"), std::string::npos) << said;
  EXPECT_EQ(said.find("moved aside"), std::string::npos) << said;

  // The file is one the next start reads: python reads it, within the
  // bound, with every value but the one named.
  auto judged = morvi_test::runPython(
      "import plistlib,sys,os\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "print(os.path.getsize(sys.argv[1]) <= int(sys.argv[2]), sorted(d),\n"
      "      d[sys.argv[3]], d[sys.argv[4]], d['kept'],\n"
      "      all(d['text%d' % i][0] == 'é' for i in range(5)))\n",
      {file, std::to_string(kBound), kInstallationUUIDKey, kDataCollectionKey});
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  // The full sorted key list is compared: it shows that the biggest string is gone, that no other
  // value went with it and that nothing was added.
  EXPECT_EQ("True ['" + std::string(kDataCollectionKey) + "', '" + kInstallationUUIDKey +
                "', 'kept', 'pad', 'text0', 'text1', 'text2', 'text3', 'text4'] " +
                identifiers.front() + " 2 yes True\n",
            judged.output);
}

TEST_F(DezudoTest, AnIdentifierOnlyTheSystemDefaultsHoldIsMovedOver) {
  // Planted before the first request for the instance, while the kit's own store has no
  // identifier. The value is taken over as it stands, though it has not the form of a UUID, and
  // having one to move makes the launch no first install.
  os::UserDefaults::standard()->setObject(os::Value("LEGACY-ID"), kInstallationUUIDKey);
  auto sdk = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, sdk);
  EXPECT_EQ("LEGACY-ID", sdk->installID());
  EXPECT_FALSE(sdk->isFirstInstall());
  EXPECT_TRUE(os::UserDefaults::standard()->objectForKey(kInstallationUUIDKey).isNull());
}

TEST(DezudoDeathTest, AChildKilledRightAfterStartKeepsItsInstallationIdentifier) {
  // In this style the child runs the test program anew instead of going on from a bare fork, which
  // suits a program that may have threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  morvi_test::ScopedTempDir dir("kit-sigkill");
  const std::string root = dir.path().string();
  // This test has no fixture, so it sets the root, the bundle and the endpoint itself. Child and
  // parent both call it, and the resets make the parent's start read the disk as a new launch
  // would.
  auto prepare = [&] {
    os::Container::setRoot(root);
    os::Bundle::setMainBundlePath(root);
    os::Bundle::mainBundle()->setInfoDictionary(KitEnvironment::defaultInfo());
    setenv("SettingsEndpoint", "https://127.0.0.1:9", 1);
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
  };
  // SIGKILL cannot be caught, so no destructor and no end step runs in the child. What the parent
  // finds is what was on disk when sharedSDK returned.
  EXPECT_EXIT(
      {
        prepare();
        // Without an instance no identifier is written, and the parent fails.
        if (auto sdk = Dezudo::sharedSDK()) std::ofstream(root + "/child-id") << sdk->installID();
        raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  prepare();
  const std::string childID = slurp(root + "/child-id");
  // Also stops the test when the child got no instance, as the text is then not 36 characters
  // long.
  ASSERT_EQ(36u, childID.size());
  auto sdk = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, sdk);
  EXPECT_EQ(childID, sdk->installID());
  EXPECT_FALSE(sdk->isFirstInstall());
}

// A read of the kit's defaults file that fails for now (an I/O error, no
// memory, a failed look, too many open files) is no empty store: the
// launch says so in one line naming the file and the system's reason,
// writes nothing over it (the change it makes included), and the next
// launch finds the installation identifier and the choice kept. When only
// the first read fails, the launch reads the file again before it writes,
// and goes on with the identifier the file keeps.
struct ReadFault {
  // Becomes the end of the test's name, so it has to be unique and made of letters and digits.
  const char* name;
  // The system call that is made to fail on the defaults file.
  const char* calls;
  // The errno the call fails with; its strerror text is looked for in the line the launch writes.
  int error;
};

class DezudoFailedReadTest : public DezudoTest, public testing::WithParamInterface<ReadFault> {};

// Counts the lines that hold the parts together, in whatever order. Parts spread over two lines do
// not count, so the file's name and the system's reason must stand side by side.
size_t linesWithAll(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) ++count;
  }
  return count;
}

TEST_P(DezudoFailedReadTest, AStoreThatCannotBeReadKeepsTheInstallationIdentifier) {
  MORVI_UNDER_FAILING_READS();
  const ReadFault fault = GetParam();
  // Called once the faults are lifted, as the next launch. The settle needs the old instance, so
  // it comes before the resets.
  auto relaunch = [&] {
    settle();
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
    return Dezudo::sharedSDK();
  };
  auto first = Dezudo::sharedSDK();
  ASSERT_NE(nullptr, first);
  const std::string kept = first->installID();
  // Puts the choice 2 into the file beside the identifier, so that both have something to lose;
  // the bytes are then kept for comparison.
  Dezudo::setDozedudezarCollectionEnabled(false);
  const std::string file = CLSUserDefaults::standardUserDefaults()->fileURL();
  const std::string before = slurp(file);
  ASSERT_NE("", before);
  // ~0ul is the largest unsigned long, so in effect no read succeeds. That round has to come
  // first: it must leave the file as it was, while the round with one failure turns the choice on
  // and rewrites it, after which the file would no longer match the bytes kept above.
  for (const unsigned long times : {~0ul, 1ul}) {
    SCOPED_TRACE(times == 1 ? "the first read failing" : "every read failing");
    settle();
    CLSUserDefaults::resetStandardUserDefaultsForTesting();
    Dezudo::resetForTesting();
    std::string said;
    {
      morvi_test::StderrCapture capture(env.root() + "/stderr");
      morvi_test::ScopedFailingReads failing(
          {"CLSUserDefaults.plist", fault.calls, fault.error, 1, 0, times});
      auto sdk = Dezudo::sharedSDK();
      ASSERT_NE(nullptr, sdk);
      if (times == 1) {
        EXPECT_EQ(kept, sdk->installID()) << "read again before anything was written";
        EXPECT_FALSE(sdk->isFirstInstall());
      }
      // The change this launch makes.
      Dezudo::setDozedudezarCollectionEnabled(times == 1);
      // Shows that a fault was really met; otherwise the test could pass without a failed read.
      EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
      said = capture.text();
    }
    // Exactly one line, even when the reads go on failing through the whole launch.
    EXPECT_EQ(1u, linesWithAll(said, {"failed to read existing UserDefaults file " + file + ": ",
                                      std::strerror(fault.error)}))
        << said;
    if (times != 1) EXPECT_EQ(before, slurp(file)) << "nothing written over it: " << said;
    // Outside the block above, so the reads work again and the launch sees what is really in the
    // file.
    auto next = relaunch();
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(kept, next->installID());
    EXPECT_FALSE(next->isFirstInstall());
    EXPECT_EQ(times == 1, Dezudo::isDozedudezarCollectionEnabled())
        << "the change is written only once the file was read";
  }
}

// Makes four tests, whose names end in ReadEIO, ReadENOMEM, FstatEIO and OpenEMFILE. None of these
// errors says that the file is absent, as ENOENT would, so none may be taken for an empty store.
INSTANTIATE_TEST_SUITE_P(
    Faults, DezudoFailedReadTest,
    testing::Values(ReadFault{"ReadEIO", "read", EIO}, ReadFault{"ReadENOMEM", "read", ENOMEM},
                    ReadFault{"FstatEIO", "fstat", EIO}, ReadFault{"OpenEMFILE", "open", EMFILE}),
    [](const testing::TestParamInfo<ReadFault>& info) { return std::string(info.param.name); });

}  // namespace
