/*
 * Looks up images by name in a test directory and checks both outcomes. A hit returns the size,
 * scale and name and logs nothing; a miss returns null and logs an error that says where to look.
 * Standard error is captured around each lookup, so each check sees that lookup's output alone.
 */
#include <gmock/gmock.h>

#include "UiTestSupport.h"

namespace os::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class UIImageTest : public testing::UiTest {};

TEST_F(UIImageTest, ImageByNameFindsScaledAndPlainFiles) {
  std::filesystem::create_directories(dir_ / "images");
  testing::writeImage(dir_ / "images" / "inFolder.png", {4, 6}, 1, UIColor::greenColor());
  CaptureStderr();
  auto red = UIImage::imageNamed("red");
  auto folder = UIImage::imageNamed("inFolder");
  auto withExtension = UIImage::imageNamed("half.png");
  EXPECT_EQ(GetCapturedStderr(), "") << "a found image logs nothing";
  ASSERT_TRUE(red && folder && withExtension);
  EXPECT_EQ(red->scale(), 2);
  EXPECT_EQ(red->size(), (CGSize{10, 10}));
  EXPECT_EQ(red->name(), "red");
  EXPECT_EQ(folder->size(), (CGSize{4, 6}));
  EXPECT_EQ(withExtension->scale(), 1);
}

TEST_F(UIImageTest, MissingOrBrokenImageIsLoggedAsAnError) {
  // The file exists under the name asked for but cannot be decoded, so the error has to give the
  // full path of the file itself, not just the name.
  writeFile("broken@2x.png", "this is not a PNG file");

  CaptureStderr();
  EXPECT_EQ(UIImage::imageNamed("nowhere"), nullptr);
  std::string missing = GetCapturedStderr();
  EXPECT_THAT(missing, HasSubstr("error"));
  EXPECT_THAT(missing, HasSubstr("\"nowhere\""));
  // With no file to point at, the message gives the directory that was searched.
  EXPECT_THAT(missing, HasSubstr(dir_.string()));

  CaptureStderr();
  EXPECT_EQ(UIImage::imageNamed("broken"), nullptr);
  std::string broken = GetCapturedStderr();
  EXPECT_THAT(broken, HasSubstr("error"));
  EXPECT_THAT(broken, HasSubstr((dir_ / "broken@2x.png").string()));

  // No name is no request for a bundle image (an optional image left unset).
  CaptureStderr();
  EXPECT_EQ(UIImage::imageNamed(""), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace os::ui
