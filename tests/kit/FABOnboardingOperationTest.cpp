// Onboarding: the app's identity from its executable (this host's ELF file
// and a fat Mach-O fixture), the icon search in a fixture bundle, and the
// form as the loopback service and python3's email parser read it.
#include <gtest/gtest.h>

#include "kit/FABAppIconUtility.h"
#include "kit/FABFunctions.h"
#include "kit/FABMultipartMimeStreamEncoder.h"
#include "kit/FABOnboardingOperation.h"
#include "tests/kit/KitTestSupport.h"

namespace {

using namespace kit_test;

// Writes a PNG of the given pixel size (python3's zlib makes the data).
void writePNG(const std::string& path, int width, int height) {
  // The size and path travel as arguments, so the script needs no quoting of its own. It writes
  // 8-bit greyscale rows, each led by the filter byte 0. Its strings use single quotes: a closing
  // parenthesis followed by a double quote would end the raw literal.
  const std::string script = R"(
import sys, struct, zlib
w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
raw = b''.join(b'\x00' + bytes([(x * 7 + y) % 256 for x in range(w)]) for y in range(h))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 0, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
open(path, 'wb').write(png)
)";
  auto result = morvi_test::runTool(
      {"/usr/bin/python3", "-c", script, std::to_string(width), std::to_string(height), path});
  ASSERT_EQ(0, result.exitCode()) << result.output;
}

class FABOnboardingTest : public testing::Test {
 protected:
  void SetUp() override {
    // An iPad set and a phone set; 180 x 180 is over the limit.
    writePNG(env.bundle() + "/AppIcon76x76@2x~ipad.png", 152, 152);
    // Within the AppIcon files each pixel size occurs once, so the width of the icon found tells
    // which file was chosen.
    writePNG(env.bundle() + "/AppIcon76x76~ipad.png", 76, 76);
    writePNG(env.bundle() + "/AppIcon60x60@2x.png", 120, 120);
    writePNG(env.bundle() + "/AppIcon60x60@3x.png", 180, 180);
    writePNG(env.bundle() + "/Icon-Big.png", 180, 180);
  }
  // Starts from the default info on each call, so the icon keys of one case do not linger into the
  // next.
  void setIcons(os::Dictionary icons) {
    auto info = KitEnvironment::defaultInfo();
    for (auto& [k, v] : icons) info[k] = v;
    env.setInfo(info);
  }
  static os::Dictionary bundleIcons(std::vector<std::string> names, bool prerendered = false) {
    os::Array files;
    for (auto& n : names) files.push_back(n);
    return os::Dictionary{
        {"CFBundlePrimaryIcon",
         os::Dictionary{{"CFBundleIconFiles", files}, {"UIPrerenderedIcon", prerendered}}}};
  }

  KitEnvironment env;
};

TEST_F(FABOnboardingTest, TheIconSearchFollowsTheInfoPlistAndTheSizeLimit) {
  struct Case {
    const char* what;
    os::Dictionary icons;
    std::optional<double> width;
    bool prerendered;
  };
  // In the first case 152 wins over 76, the larger file of the same set. In the second 180 is
  // passed over and 120 is left. In the third the full name of the 180 file is over the limit and
  // is not swapped for its @2x sibling, so the next name gives 76; that name is not widened to the
  // 152 file either. A string where the primary icon's dictionary belongs yields no icon.
  const std::vector<Case> cases = {
      {"iPad set first",
       {{"CFBundleIcons~ipad", bundleIcons({"AppIcon76x76"}, true)},
        {"CFBundleIcons", bundleIcons({"AppIcon60x60"})}},
       152,
       true},
      {"phone set; 180 x 180 never chosen",
       {{"CFBundleIcons", bundleIcons({"AppIcon60x60"})}},
       120,
       false},
      {"a name with the png extension is tried alone",
       {{"CFBundleIconFiles", os::Array{"AppIcon60x60@3x.png", "AppIcon76x76~ipad.png"}}},
       76,
       false},
      {"over the limit only", {{"CFBundleIconFile", "Icon-Big"}}, std::nullopt, false},
      {"malformed primary icon",
       {{"CFBundleIcons", os::Dictionary{{"CFBundlePrimaryIcon", "nope"}}}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setIcons(c.icons);
    auto icon = FABAppIconUtility().applicationIcon();
    if (!c.width) {
      EXPECT_EQ(nullptr, icon);
      // A case without a width expects no icon, and the checks below would dereference the null
      // pointer.
      continue;
    }
    ASSERT_NE(nullptr, icon);
    EXPECT_EQ(*c.width, icon->size().width);
    EXPECT_EQ(*c.width, icon->size().height);
    EXPECT_EQ(c.prerendered, icon->prerendered());
    EXPECT_EQ(FABSHA1HexFromData(icon->data()), icon->dataHash());
  }
}

TEST_F(FABOnboardingTest, TheFatFixtureYieldsItsSlicesAndTheirInstanceIdentifier) {
  morvi_test::ScopedTempDir dir("kit-macho-fixtures");
  const std::string out = dir.path().string() + "/out";
  // The script fills the folder with the fat file and with a thin file per architecture; the thin
  // ones let another tool read each UUID on its own.
  auto made =
      morvi_test::runTool({"bash", MORVI_SOURCE_DIR "/tests/macho/fixtures/make-fixtures", out});
  ASSERT_EQ(0, made.exitCode()) << made.output;
  auto model = FABApplicationIdentifierModel::makeWithExecutable("I", out + "/fat");
  ASSERT_NE(nullptr, model);
  const auto& uuids = model->architectureUUIDMap();
  ASSERT_EQ(2u, uuids.size());
  // The judge: llvm-objdump's reading of each thin file.
  for (const char* arch : {"arm64", "armv7"}) {
    auto dump =
        morvi_test::runTool({"llvm-objdump", "--macho", "--private-headers", out + "/" + arch});
    std::string uuid = uuids.at(arch);
    // The model keeps the UUID as 32 hex digits without dashes, while llvm-objdump prints it in
    // upper case, grouped 8-4-4-4-12, so it is rewritten before the search.
    std::string dashed = uuid.substr(0, 8) + "-" + uuid.substr(8, 4) + "-" + uuid.substr(12, 4) +
                         "-" + uuid.substr(16, 4) + "-" + uuid.substr(20);
    for (char& ch : dashed) ch = static_cast<char>(toupper(ch));
    EXPECT_NE(std::string::npos, dump.output.find("uuid " + dashed)) << arch;
  }
  // The identifier is the SHA-1 of the UUIDs' text, not of their decoded bytes: two strings of 32
  // characters make 64. arm64 comes first whatever the slices' order in the file, unlike the
  // versions below.
  EXPECT_EQ(FABSHA1HexFromBytes((uuids.at("arm64") + uuids.at("armv7")).data(), 64),
            model->instanceIdentifier());
  // The versions come from the last slice in file order (as the fat header
  // lists them); the fixtures were linked for iOS 9.0 with SDK 14.1.2 (arm64)
  // and iOS 8.0 with SDK 12.4.1 (armv7).
  auto fat = morvi_test::runTool({"llvm-objdump", "--macho", "--universal-headers", out + "/fat"});
  // The last mention of each architecture is compared; the one at the greater offset belongs to
  // the later slice.
  const bool armv7Last =
      fat.output.rfind("architecture armv7") > fat.output.rfind("architecture arm64");
  // Versions are given with three components, so a minimum of 8.0 reads as 8.0.0.
  EXPECT_EQ(armv7Last ? "8.0.0" : "9.0.0", model->minimumSDKString()) << fat.output;
  EXPECT_EQ(armv7Last ? "12.4.1" : "14.1.2", model->builtSDKString());
}

TEST_F(FABOnboardingTest, TheFormReachesTheServiceAndReadsAsMIMEInOrder) {
  os::dispatch::VirtualTime time;
  KitService kit(env.root() + "/service");
  ASSERT_TRUE(kit.ok());
  kit.configureKit();
  kit.service->setApp(kBundleIdentifier, "new", false);
  // Of this set only the 120 pixel file is within the limit, which is where the width and height
  // expected in the form come from.
  setIcons({{"CFBundleIcons", bundleIcons({"AppIcon60x60"})}});
  auto model = FABApplicationIdentifierModel::make("INSTALL");
  ASSERT_NE(nullptr, model);
  // This host's executable is one ELF slice named by its machine; its UUID
  // is the start of its build-id note.
  ASSERT_EQ(1u, model->architectureUUIDMap().size());
  const std::string uuid = model->architectureUUIDMap().at("x86_64");
  // The link is resolved here because /proc/self means whichever process opens it: handed over
  // unresolved, llvm-readelf would read its own executable.
  auto ownNotes = morvi_test::runTool(
      {"llvm-readelf", "--notes", std::filesystem::read_symlink("/proc/self/exe").string()});
  EXPECT_NE(std::string::npos, ownNotes.output.find("Build ID: " + uuid)) << ownNotes.output;

  auto client = FABNetworkClient::makeWithQueue(nullptr, FABPinnedCertificates());
  ASSERT_NE(nullptr, client);
  struct Delegate : FABOnboardingOperationDelegate {
    std::atomic<int> created{0};
    os::ErrorPtr error;
    void onboardingOperationDidCompleteAppCreation(FABOnboardingOperation&,
                                                   const os::ErrorPtr& e) override {
      // The error is stored before the atomic counter goes up. The test thread reads it only after
      // it has seen the count of 1, so the increment is what makes the plain pointer visible to
      // it; swapping the two lines would be a data race.
      error = e;
      ++created;
    }
    void onboardingOperationDidCompleteAppUpdate(FABOnboardingOperation&,
                                                 const os::ErrorPtr&) override {}
  };
  auto delegate = std::make_shared<Delegate>();
  auto operation = std::make_shared<FABOnboardingOperation>(
      delegate, true, "key",
      std::map<std::string, std::string>{{"com.dozedudezar", "3.10.1"},
                                         {"io.dezudo.sdk.ios", "1.10.1"}},
      model, kit.configureEndpoint(), client);
  operation->start();
  // Fatal on purpose: without the callback the error below would still be null and would pass for
  // success.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return delegate->created.load() == 1; }, 120));
  EXPECT_EQ(nullptr, delegate->error);
  EXPECT_TRUE(operation->isFinished());

  auto icon = model->icon();
  ASSERT_NE(nullptr, icon);
  // The order is part of the expectation, since the parts are compared by index. The libraries
  // follow the sorted keys of the map, both SDK versions are 0.0.0 for this ELF executable, and
  // the icon's bytes come last, which the checks on the last part rely on. The data is copied by
  // iterators, so zero bytes in the PNG do not cut it short.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app[identifier]", kBundleIdentifier},
      {"app[instance_identifier]", model->instanceIdentifier()},
      {"app[name]", "Morvi"},
      {"app[build_version]", "42"},
      {"app[display_version]", "1.3"},
      {"app[source]", "1"},
      {"app[minimum_sdk_version]", "0.0.0"},
      {"app[built_sdk_version]", "0.0.0"},
      {"app[build][libraries][com.dozedudezar]", "3.10.1"},
      {"app[build][libraries][io.dezudo.sdk.ios]", "1.10.1"},
      {"app[slices][][arch]", "x86_64"},
      {"app[slices][][uuid]", uuid},
      {"app[icon][hash]", icon->dataHash()},
      {"app[icon][prerendered]", "false"},
      {"app[icon][width]", "120"},
      {"app[icon][height]", "120"},
      {"app[icon][data]", std::string(icon->data().begin(), icon->data().end())},
  };
  auto forms = kit.service->forms();
  ASSERT_EQ(1u, forms.size());
  EXPECT_EQ("POST", forms[0].method);
  EXPECT_EQ("/spi/v1/platforms/ios/apps", forms[0].path);
  // Must stop the test on a mismatch, because the loop indexes both lists up to the expected size.
  ASSERT_EQ(expected.size(), forms[0].parts.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(expected[i].first, forms[0].parts[i].name) << i;
    EXPECT_EQ(expected[i].second, forms[0].parts[i].body) << expected[i].first;
  }
  EXPECT_EQ("icon.png", forms[0].parts.back().fileName.value_or(""));
  EXPECT_EQ("image/png", forms[0].parts.back().contentType);

  // The same form, encoded again, read by python3's email parser.
  auto stream = std::make_shared<FABMemoryOutputStream>();
  // The boundary is fixed here so that the same string can be given to the parser, which needs it
  // to split the parts.
  FABMultipartMimeStreamEncoder encoder(stream, "B0UNDARY-0000-0000-0000-000000000000");
  encoder.encode([&](FABMultipartMimeStreamEncoder& e) { operation->encodeForm(e); });
  // The encoded stream opens with its MIME-Version line, 19 bytes with the line end, and has no
  // Content-Type of its own. The script puts that header in front and a blank line after byte 19,
  // so the parser sees complete headers and then the body. Parts other than plain text are printed
  // as their length, which keeps binary data out of the output. A failed assert gives a non-zero
  // exit code.
  const std::string script = R"(
import sys, email, email.policy
raw = sys.stdin.buffer.read()
assert raw.startswith(b'MIME-Version: 1.0\r\n')
msg = email.message_from_bytes(b'Content-Type: multipart/form-data; boundary=' + sys.argv[1].encode() + b'\r\n' + raw[:19] + b'\r\n' + raw[19:], policy=email.policy.HTTP)
assert not msg.defects, msg.defects
for part in msg.iter_parts():
    body = part.get_payload(decode=True)
    shown = body.decode() if part.get_content_type() == 'text/plain' else '<%d bytes>' % len(body)
    print(part.get_param('name', header='content-disposition') + '=' + shown)
)";
  auto judged = morvi_test::runTool(
      {"/usr/bin/python3", "-c", script, "B0UNDARY-0000-0000-0000-000000000000"}, stream->data());
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  // Built in the script's own output format, one name=value line per part with the icon as its
  // byte count, so a single comparison covers names, values and order.
  std::string want;
  for (const auto& [name, value] : expected) {
    want += name + "=" +
            (name == "app[icon][data]" ? "<" + std::to_string(value.size()) + " bytes>" : value) +
            "\n";
  }
  EXPECT_EQ(want, judged.output);
}

}  // namespace
