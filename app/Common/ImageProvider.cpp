/*
 * Chooses bundle images for model values and repaints some of them in a palette colour. The
 * lookups go through two helpers that replace a missing image with an empty one, so callers can
 * use the result without a null check. Action icons are handed to the styling code instead.
 */
#include "app/Common/ImageProvider.h"

#include "app/Common/Look.h"
#include "app/core/Styling.h"
#include "os/ui/UIGraphics.h"

namespace app {

using os::ui::UIImage;
using os::ui::UIImagePtr;

namespace {

UIImagePtr emptyImage() {
  return std::make_shared<UIImage>();
}

UIImagePtr namedOrEmpty(const std::string& name) {
  auto image = UIImage::imageNamed(name);
  return image ? image : emptyImage();
}

UIImagePtr recoloredNamed(const std::string& name, const os::ui::UIColor& color) {
  auto image = UIImage::imageNamed(name);
  if (!image) return emptyImage();
  return ImageProvider::recolored(*image, color);
}

}  // namespace

std::vector<UIImagePtr> ImageProvider::actionImage(
    const std::optional<std::vector<Action>>& actions) {
  return styling::actionImage(actions);
}

UIImagePtr ImageProvider::tintedImage(SettingsCellType type) {
  switch (type) {
    case SettingsCellType::battery:
    case SettingsCellType::killApp:
      return namedOrEmpty("check.png");
    case SettingsCellType::facebook:
      return namedOrEmpty("fb.png");
    case SettingsCellType::twitter:
      return namedOrEmpty("twitterIcon");
    case SettingsCellType::appstore:
      // The light grey of the other link rows' icons: the palette's near-black
      // would hardly show on the row's dark tile.
      return recoloredNamed("star", textGray());
  }
  // The switch has no default, so a cell type without a case of its own ends here with an empty
  // image.
  return emptyImage();
}

UIImagePtr ImageProvider::hintImage(const SettingsHint& hint) {
  switch (hint.kind) {
    case SettingsHint::Kind::empty:
      // Null tells the caller that this hint has no illustration, unlike an empty image, which
      // stands for a missing resource.
      return nullptr;
    case SettingsHint::Kind::morvi:
      return recoloredNamed("instructionsMorvi", darkGray());
    case SettingsHint::Kind::instruction:
      return namedOrEmpty("instructions.png");
    case SettingsHint::Kind::guardPhone:
      return namedOrEmpty("instructionsPhone.png");
    case SettingsHint::Kind::guardLaptop:
      return namedOrEmpty("instructionsLaptop.png");
    case SettingsHint::Kind::guardCase:
      return namedOrEmpty("instructionsCase.png");
  }
  return nullptr;
}

UIImagePtr ImageProvider::recolored(const UIImage& image, const os::ui::UIColor& color) {
  const auto size = image.size();
  // Leaving before the context is opened keeps the begin and end calls paired.
  if (image.isEmpty()) return emptyImage();
  // The context is not opaque, so clear areas stay clear, and it takes the image's scale to keep
  // its sharpness: 24 by 24 points at scale 2 gives 48 by 48 pixels.
  os::ui::UIGraphicsBeginImageContextWithOptions(size, false, image.scale());
  color.setFill();
  // Template mode ignores the image's own colours and paints its alpha with the fill colour set
  // above.
  image.imageWithRenderingMode(os::ui::UIImageRenderingMode::AlwaysTemplate)
      ->drawInRect({0, 0, size.width, size.height});
  // The result must be taken while the context is still current, before the end call removes it.
  auto result = os::ui::UIGraphicsGetImageFromCurrentImageContext();
  os::ui::UIGraphicsEndImageContext();
  return result ? result : emptyImage();
}

}  // namespace app
