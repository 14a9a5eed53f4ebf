// Lottie-style animations: LottieAnimation (a JSON animation from the
// bundle, rendered with rlottie), LRUAnimationCache (loaded animations kept
// by name) and AnimationView (plays one in a view).
//
// Loading: AnimationView(name) looks for "<name>.json" in the bundle (also
// under "animations/"), through the cache. An empty or unknown name gives an
// empty view (nothing drawn, play() does nothing but still calls a
// completion with false).
//
// Time: progress is a function of the os/dispatch clock: a playing view's
// currentProgress() is computed from the time since play() (or the last
// setCurrentProgress()), so virtual time gives exact frames. PlayOnce calls
// its completion with true at the end (a one-shot run-loop timer); stop()
// returns to the start and calls a pending completion with false; pause()
// freezes. Loop repeats; AutoReverse goes back and forth.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/ui/UIView.h"

namespace os {
class Bundle;
}

namespace os::ui {

class LottieAnimation {
 public:
  // nullptr when the file is missing or not an animation.
  static std::shared_ptr<LottieAnimation> named(
      const std::string& name, const std::shared_ptr<os::Bundle>& bundle = nullptr);
  static std::shared_ptr<LottieAnimation> fromJSON(const std::string& json, const std::string& key);
  ~LottieAnimation();

  double frameRate() const;
  size_t totalFrames() const;
  double duration() const;  // seconds
  CGSize size() const;      // design size in points
  // Renders a frame into premultiplied ARGB pixels (width*height).
  void render(size_t frame, uint32_t* pixels, int width, int height) const;

 private:
  struct Impl;
  explicit LottieAnimation(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
using LottieAnimationPtr = std::shared_ptr<LottieAnimation>;

// A least-recently-used cache of loaded animations (capacity 100).
class LRUAnimationCache {
 public:
  static std::shared_ptr<LRUAnimationCache> sharedCache();
  LottieAnimationPtr animationForKey(const std::string& key);
  void setAnimation(LottieAnimationPtr animation, const std::string& key);
  void clearCache();
  size_t cacheSize() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }
  void setCapacity(size_t c);

 private:
  std::list<std::pair<std::string, LottieAnimationPtr>> entries_;
  size_t capacity_ = 100;
};
using LRUAnimationCachePtr = std::shared_ptr<LRUAnimationCache>;

// Stands for the platform's image provider for animations with images; the
// toolkit's animations carry no images, so it is only passed along.
class AnimationImageProvider {
 public:
  virtual ~AnimationImageProvider() = default;
};

enum class LottieLoopMode { PlayOnce, Loop, AutoReverse };

class AnimationView : public UIView {
 public:
  explicit AnimationView(const CGRect& frame = {});
  AnimationView(const std::string& name, std::shared_ptr<os::Bundle> bundle = nullptr,
                std::shared_ptr<AnimationImageProvider> imageProvider = nullptr,
                LRUAnimationCachePtr cache = LRUAnimationCache::sharedCache());
  ~AnimationView() override;

  const std::string& animationName() const { return name_; }
  const LottieAnimationPtr& animation() const { return animation_; }
  void setAnimation(LottieAnimationPtr a);

  using Completion = std::function<void(bool finished)>;
  void play(Completion completion = nullptr);
  void play(double fromProgress, double toProgress, LottieLoopMode loopMode,
            Completion completion = nullptr);
  void stop();
  void pause();
  bool isAnimationPlaying() const { return playing_; }
  LottieLoopMode loopMode() const { return loopMode_; }
  void setLoopMode(LottieLoopMode m);
  double animationSpeed() const { return speed_; }
  void setAnimationSpeed(double s) { speed_ = s > 0 ? s : 1; }
  double currentProgress() const;
  void setCurrentProgress(double p);
  size_t currentFrame() const;

  CGSize intrinsicContentSize() const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  double progressAt(uint64_t now) const;
  void scheduleEnd();
  void finish(bool finished);

  std::string name_;
  LottieAnimationPtr animation_;
  bool playing_ = false;
  LottieLoopMode loopMode_ = LottieLoopMode::PlayOnce;
  double speed_ = 1;
  double from_ = 0, to_ = 1, progress_ = 0;
  uint64_t start_ = 0;
  Completion completion_;
  std::shared_ptr<os::dispatch::Timer> endTimer_;
  // The last rendered frame, reused while it does not change.
  std::shared_ptr<UIImage> frameImage_;
  size_t frameImageFrame_ = size_t(-1);
  int frameW_ = 0, frameH_ = 0;
};
using AnimationViewPtr = std::shared_ptr<AnimationView>;

}  // namespace os::ui
