// Every bundle image the app asks for by name is in the bundle and loads. The
// names are collected from the app's sources (literal names given to the
// image-by-name calls and to the image provider's helpers, and named
// constants of images) and from the interface files, so a new name shows
// here as soon as the code asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "AppTestSupport.h"
#include "os/foundation/JSON.h"
#include "os/ui/UIImage.h"

namespace app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Literal names handed to the calls that load a bundle image by name, and
// constants of image names (kThumbImage = "...").
std::set<std::string> namesInSources(const fs::path& root) {
  static const std::regex kCall(
      R"re(\b(?:imageNamed|namedOrEmpty|recoloredNamed)\(\s*"([^"]+)")re");
  static const std::regex kConstant(R"re(\bk\w*Image\w*\s*=\s*"([^"]+)")re");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string text = readFile(entry.path());
    for (const auto* pattern : {&kCall, &kConstant}) {
      for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it)
        names.insert((*it)[1].str());
    }
  }
  return names;
}

// Image attributes of interface files: "image", "thumbImage", "filledImage"...
void collectInterfaceImages(const os::Value& value, std::set<std::string>& names) {
  if (const auto* dict = value.getDictionary()) {
    for (const auto& [key, child] : *dict) {
      const bool imageKey = key == "image" || (key.size() > 5 && key.ends_with("Image"));
      if (imageKey && child.getString()) names.insert(*child.getString());
      collectInterfaceImages(child, names);
    }
  } else if (const auto* array = value.getArray()) {
    for (const auto& child : *array) collectInterfaceImages(child, names);
  }
}

std::set<std::string> namesInInterfaceFiles(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    os::ErrorPtr error;
    os::Value root = os::JSON::parse(readFile(entry.path()), {}, &error);
    EXPECT_FALSE(error) << entry.path();
    collectInterfaceImages(root, names);
  }
  return names;
}

class BundleImagesTest : public testing::AppTest {};

TEST_F(BundleImagesTest, EveryImageTheAppAsksForLoads) {
  const fs::path source(MORVI_SOURCE_DIR);
  std::set<std::string> names = namesInSources(source / "app");
  const std::set<std::string> fromInterfaces =
      namesInInterfaceFiles(source / "resources" / "interfaces");
  names.insert(fromInterfaces.begin(), fromInterfaces.end());

  // The collection itself works: names asked for in each of the ways above.
  for (const char* known : {"move", "sm_flash_big", "check.png", "star", "kolkoM", "morviLogo"})
    EXPECT_THAT(names, ::testing::Contains(known)) << "name collection missed " << known;

  for (const auto& name : names) {
    auto image = os::ui::UIImage::imageNamed(name);
    if (!image) {
      ADD_FAILURE() << "the bundle has no image \"" << name << "\"";
      continue;
    }
    EXPECT_FALSE(image->isEmpty()) << name;
  }
}

}  // namespace
}  // namespace app
