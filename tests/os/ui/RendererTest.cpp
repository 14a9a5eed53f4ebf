/*
 * Renders small view trees and reads single points of the picture to check backgrounds, borders,
 * clipping, alpha, transforms, images, text and layers. Most tests follow one path: build the
 * views, call Renderer::renderView, then sample a point chosen to lie clearly inside or outside a
 * shape. Points are in view coordinates, while pixelColor, pixelWidth and pixelHeight count
 * pixels, two to a point unless another scale is passed. Where the rendered view has no
 * background, an alpha of 0 shows that nothing was drawn there.
 */
#include "UiTestSupport.h"
#include "os/ui/CALayer.h"
#include "os/ui/Renderer.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"

namespace os::ui {
namespace {

using testing::UiTest;

class RendererTest : public UiTest {};

TEST_F(RendererTest, BackgroundCornerRadiusAndBorder) {
  auto root = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  root->setBackgroundColor(UIColor::whiteColor());
  auto box = std::make_shared<UIView>(CGRect{10, 10, 80, 60});
  box->setBackgroundColor(UIColor::rgb(245, 166, 35));
  box->layer()->setCornerRadius(20);
  box->layer()->setBorderWidth(4);
  box->layer()->setBorderColor(UIColor::blueColor());
  root->addSubview(box);

  auto img = Renderer::renderView(root);
  // The default scale of 2 turns 100 points into 200 pixels.
  ASSERT_EQ(img->pixelWidth(), 200);
  ASSERT_EQ(img->pixelHeight(), 200);
  // The box covers x 10 to 90 and y 10 to 70, so this is its middle, well away from the 4 point
  // border.
  EXPECT_TRUE(img->colorAtPoint({50, 40}).isApproximately(UIColor::rgb(245, 166, 35)));
  // The rounded corner leaves the white background showing.
  EXPECT_TRUE(img->colorAtPoint({11, 11}).isApproximately(UIColor::whiteColor()));
  // The border runs along the straight edges.
  EXPECT_TRUE(img->colorAtPoint({50, 11}).isApproximately(UIColor::blueColor()));
  EXPECT_TRUE(img->colorAtPoint({5, 5}).isApproximately(UIColor::whiteColor()));
}

// A radius of 20 on a 40 point box makes a circle. The point (1, 1) is about 27 from its centre,
// outside the radius, so it shows colour only if the square child is not clipped.
TEST_F(RendererTest, CornerRadiusLeavesCornersTransparentAndClipsSubviews) {
  auto box = std::make_shared<UIView>(CGRect{0, 0, 40, 40});
  box->setBackgroundColor(UIColor::blackColor());
  box->layer()->setCornerRadius(20);
  box->setClipsToBounds(true);
  auto child = std::make_shared<UIView>(CGRect{0, 0, 40, 40});
  child->setBackgroundColor(UIColor::greenColor());
  box->addSubview(child);
  // The child fills the whole box, so green in the middle shows that it was drawn and a clear
  // corner that it was cut.
  auto img = Renderer::renderView(box);
  EXPECT_EQ(img->colorAtPoint({1, 1}).alpha(), 0);
  EXPECT_TRUE(img->colorAtPoint({20, 20}).isApproximately(UIColor::greenColor()));
  // Without clipping the child's corner shows.
  box->setClipsToBounds(false);
  img = Renderer::renderView(box);
  EXPECT_TRUE(img->colorAtPoint({1, 1}).isApproximately(UIColor::greenColor()));
}

TEST_F(RendererTest, HiddenAlphaAndTransform) {
  auto root = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  root->setBackgroundColor(UIColor::whiteColor());
  auto a = std::make_shared<UIView>(CGRect{0, 0, 50, 50});
  a->setBackgroundColor(UIColor::blackColor());
  a->setAlpha(0.5);
  auto b = std::make_shared<UIView>(CGRect{50, 0, 50, 50});
  b->setBackgroundColor(UIColor::blackColor());
  b->setHidden(true);
  auto c = std::make_shared<UIView>(CGRect{25, 60, 50, 10});
  c->setBackgroundColor(UIColor::redColor());
  c->setTransform(CGAffineTransformMakeRotation(kPi / 2));  // now 10 wide, 50 high about (50, 65)
  root->addSubview(a);
  root->addSubview(b);
  root->addSubview(c);
  auto img = Renderer::renderView(root);
  auto half = img->colorAtPoint({25, 25});
  // Black at half alpha over white gives 0.5; the tolerance leaves room for rounding to stored
  // colour steps.
  EXPECT_NEAR(half.red(), 0.5, 0.01);
  EXPECT_TRUE(img->colorAtPoint({75, 25}).isApproximately(UIColor::whiteColor()));
  // The turned bar covers x 45 to 55 and y 40 to 90. This point lies in it only after the turn,
  // and (30, 65) only before the turn, so the pair proves the rotation.
  EXPECT_TRUE(img->colorAtPoint({50, 45}).isApproximately(UIColor::redColor()));
  EXPECT_TRUE(img->colorAtPoint({30, 65}).isApproximately(UIColor::whiteColor()));
}

TEST_F(RendererTest, ImagesAndTemplateTint) {
  auto root = std::make_shared<UIView>(CGRect{0, 0, 40, 20});
  auto plain = std::make_shared<UIImageView>(UIImage::imageNamed("red"));
  ASSERT_TRUE(plain->image());
  EXPECT_EQ(plain->image()->scale(), 2);
  // Made from an image, the view takes the image's size in points, which at scale 2 is half its
  // pixel size.
  EXPECT_EQ(plain->frame(), (CGRect{0, 0, 10, 10}));
  auto tinted = std::make_shared<UIImageView>(CGRect{20, 0, 8, 8});
  tinted->setImage(
      UIImage::imageNamed("half")->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate));
  tinted->setTintColor(UIColor::greenColor());
  root->addSubview(plain);
  root->addSubview(tinted);
  auto img = Renderer::renderView(root);
  EXPECT_TRUE(img->colorAtPoint({5, 5}).isApproximately(UIColor::redColor()));
  // A template keeps the image's alpha and takes its colour from the tint. The view starts at x
  // 20, so this is (4, 2) inside it, in the opaque upper half.
  EXPECT_TRUE(img->colorAtPoint({24, 2}).isApproximately(UIColor::greenColor()));
  // The clear half of the template stays clear.
  EXPECT_EQ(img->colorAtPoint({24, 6}).alpha(), 0);
}

TEST_F(RendererTest, ImageContextDrawsTemplateInFillColour) {
  auto src = UIImage::imageNamed("half");
  // Not opaque, so the context starts clear and the empty half can stay so; the source's own scale
  // keeps the pixels one to one.
  UIGraphicsBeginImageContextWithOptions(src->size(), false, src->scale());
  // Sets the colour of the current context, so it has to come after the context is begun and
  // before the template is drawn.
  UIColor::yellowColor().set();
  src->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate)
      ->drawInRect({{0, 0}, src->size()});
  // The image has to be taken before the context is ended, since it is read from the current one.
  auto tinted = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  ASSERT_TRUE(tinted);
  EXPECT_EQ(tinted->size(), src->size());
  EXPECT_TRUE(tinted->colorAtPoint({1, 1}).isApproximately(UIColor::yellowColor()));
  EXPECT_EQ(tinted->colorAtPoint({1, 7}).alpha(), 0);
  // Ending the one open context leaves none current.
  EXPECT_EQ(UIGraphicsGetCurrentContext(), nullptr);
}

TEST_F(RendererTest, LabelDrawsItsTextInItsColour) {
  auto label = std::make_shared<UILabel>(CGRect{0, 0, 200, 40});
  label->setBackgroundColor(UIColor::whiteColor());
  label->setText("MMMM");
  label->setFont(UIFont::fontWithName("VarelaRound-Regular", 30));
  label->setTextColor(UIColor::redColor());
  auto img = Renderer::renderView(label);
  // Counts pixels instead of sampling points, so the test doesn't depend on where the glyphs fall.
  // The check on green is needed because the white background is also full in red; it drops
  // blended edge pixels too.
  int red = 0;
  for (int y = 0; y < img->pixelHeight(); y++)
    for (int x = 0; x < img->pixelWidth(); x++) {
      auto c = img->pixelColor(x, y);
      if (c.red() > 0.9 && c.green() < 0.1) red++;
    }
  EXPECT_GT(red, 200);
  EXPECT_GT(label->intrinsicContentSize().width, 40);
}

TEST_F(RendererTest, ShapeLayerArcStrokesBetweenStartAndEnd) {
  auto view = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  view->setBackgroundColor(UIColor::whiteColor());
  auto ring = CAShapeLayer::layer();
  ring->setFrame(view->bounds());
  ring->setPath(
      UIBezierPath::bezierPathWithArcCenter({50, 50}, 40, -kPi / 2, kPi / 2, true)->CGPath());
  ring->setStrokeColor(UIColor::redColor());
  // A clear fill leaves the stroke as the one thing this layer draws.
  ring->setFillColor(UIColor::clearColor());
  ring->setLineWidth(6);
  view->layer()->addSublayer(ring);
  auto img = Renderer::renderView(view);
  // Clockwise from the top: the right half of the circle.
  EXPECT_TRUE(img->colorAtPoint({90, 50}).isApproximately(UIColor::redColor()));
  EXPECT_TRUE(img->colorAtPoint({10, 50}).isApproximately(UIColor::whiteColor()));
  // The path sweeps 180 degrees, so 0.4 of it stops at 72, 18 short of the rightmost point. The
  // point (78, 22) is at 45 degrees, a quarter of the way along, and stays red.
  ring->setStrokeEnd(0.4);  // up to before the rightmost point
  img = Renderer::renderView(view);
  EXPECT_TRUE(img->colorAtPoint({90, 50}).isApproximately(UIColor::whiteColor()));
  EXPECT_TRUE(img->colorAtPoint({78, 22}).isApproximately(UIColor::redColor()));
}

TEST_F(RendererTest, GradientLayerRunsTopToBottom) {
  auto view = std::make_shared<UIView>(CGRect{0, 0, 10, 100});
  auto g = CAGradientLayer::layer();
  g->setFrame(view->bounds());
  g->setColors({UIColor::clearColor(), UIColor::blackColor()});
  view->layer()->addSublayer(g);
  // The view has no background, so the alpha read is the gradient's own: about 0.01, 0.5 and 0.99
  // at these three heights.
  auto img = Renderer::renderView(view);
  EXPECT_LT(img->colorAtPoint({5, 1}).alpha(), 0.05);
  EXPECT_NEAR(img->colorAtPoint({5, 50}).alpha(), 0.5, 0.05);
  EXPECT_GT(img->colorAtPoint({5, 99}).alpha(), 0.95);
}

TEST_F(RendererTest, PngRepresentationRoundTrips) {
  auto view = std::make_shared<UIView>(CGRect{0, 0, 4, 4});
  view->setBackgroundColor(UIColor::blueColor());
  // At scale 1 the 4 points become 4 pixels, the width expected after decoding.
  auto img = Renderer::renderView(view, 1);
  auto data = UIImagePNGRepresentation(img);
  ASSERT_GT(data.size(), 8u);
  auto back = UIImage::imageWithData(data);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pixelWidth(), 4);
  EXPECT_TRUE(back->pixelColor(2, 2).isApproximately(UIColor::blueColor()));
  // Bytes that are no image give null, not an empty image.
  EXPECT_EQ(UIImage::imageWithData(os::Data{1, 2, 3}), nullptr);
}

}  // namespace
}  // namespace os::ui
