// The app's own fonts found by name and their tables read by tag; the fonts
// are written by python3's fontTools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/runtime/FontTable.h"
#include "os/ui/CGFont.h"
#include "tests/os/ui/UiTestSupport.h"
#include "tests/support/TokenFont.h"

namespace os::ui {
namespace {

constexpr uint32_t kCrsh = CGFont::tag("CRSH");

class CGFontTest : public testing::UiTest {
 protected:
  // Writes a font named `name` into the bundle at `relative`; extra
  // arguments go to the font maker.
  void makeFont(const std::string& relative, const std::string& name,
                std::vector<std::string> extra = {}) {
    const std::string path = os::Bundle::mainBundle()->bundlePath() + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    morvi_test::makeTokenFont(path, name, extra);
  }
  void listFonts(std::vector<std::string> paths) {
    os::Array list;
    for (auto& p : paths) list.push_back(os::Value(p));
    os::Bundle::mainBundle()->setInfoDictionaryValue("UIAppFonts", os::Value(list));
  }
};

TEST_F(CGFontTest, AListedFontIsFoundByNameAndItsTablesReadByTag) {
  makeFont("Fonts/Other.ttf", "OtherFace", {"--no-table"});
  makeFont("Fonts/Token.ttf", "Dozedudezar", {"--text", "T0K3N"});
  listFonts({"Fonts/Missing.ttf", "Fonts/Other.ttf", "Fonts/Token.ttf"});

  auto font = CGFont::createWithFontName("Dozedudezar");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->postScriptName(), "Dozedudezar");
  auto table = font->copyTableForTag(kCrsh);
  ASSERT_TRUE(table);
  const os::Data expected{0, 0, 0, 1, 0, 0, 0, 5, 'T', '0', 'K', '3', 'N'};
  EXPECT_EQ(*table, expected);
  // A standard table is there too; an absent one is not.
  EXPECT_TRUE(font->copyTableForTag(CGFont::tag("name")));
  EXPECT_FALSE(font->copyTableForTag(CGFont::tag("ZZZZ")));

  auto other = CGFont::createWithFontName("OtherFace");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->copyTableForTag(kCrsh));
}

TEST_F(CGFontTest, OnlyFontsTheBundleListsInsideItselfAreFound) {
  makeFont("Fonts/Token.ttf", "Dozedudezar", {"--text", "x"});
  // Not listed at all.
  EXPECT_FALSE(CGFont::createWithFontName("Dozedudezar"));
  // Listed by a path that leaves the bundle, or absolute.
  const std::string absolute = os::Bundle::mainBundle()->bundlePath() + "/Fonts/Token.ttf";
  listFonts({"../" +
                 std::filesystem::path(os::Bundle::mainBundle()->bundlePath()).filename().string() +
                 "/Fonts/Token.ttf",
             absolute});
  EXPECT_FALSE(CGFont::createWithFontName("Dozedudezar"));
  // A listed file that is no font is skipped.
  writeFile("NotAFont.ttf", "hello");
  listFonts({"NotAFont.ttf", "Fonts/Token.ttf"});
  EXPECT_TRUE(CGFont::createWithFontName("Dozedudezar"));
  EXPECT_FALSE(CGFont::createWithFontName("Nobody"));
  EXPECT_FALSE(CGFont::createWithFontName(""));
}

TEST_F(CGFontTest, TheRuntimeClassAnswersTablesByFontName) {
  os::runtime::unregisterClass(os::runtime::kFontClassName);
  EXPECT_FALSE(os::runtime::fontCopyTableOperation());
  CGFont::registerRuntimeClasses();
  auto copy = os::runtime::fontCopyTableOperation();
  ASSERT_TRUE(copy);
  makeFont("Token.ttf", "Dozedudezar", {"--text", "ab"});
  listFonts({"Token.ttf"});
  auto table = copy("Dozedudezar", kCrsh);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 10u);
  EXPECT_FALSE(copy("Nobody", kCrsh));
}

}  // namespace
}  // namespace os::ui
