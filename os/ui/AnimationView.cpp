#include "os/ui/AnimationView.h"

#include <rlottie.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/foundation/Bundle.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UIImage.h"
#include "os/ui/UINib.h"
#include "os/ui/detail/Animator.h"
#include "os/ui/detail/Content.h"

namespace os::ui {

struct LottieAnimation::Impl {
  std::unique_ptr<rlottie::Animation> anim;
};

LottieAnimation::LottieAnimation(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LottieAnimation::~LottieAnimation() = default;

std::shared_ptr<LottieAnimation> LottieAnimation::fromJSON(const std::string& json,
                                                           const std::string& key) {
  // An empty key makes rlottie skip its own cache; the toolkit caches above it.
  auto a = rlottie::Animation::loadFromData(json, key.empty() ? std::string() : "morvi:" + key, "",
                                            false);
  if (!a || a->totalFrame() == 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->anim = std::move(a);
  return std::shared_ptr<LottieAnimation>(new LottieAnimation(std::move(impl)));
}

std::shared_ptr<LottieAnimation> LottieAnimation::named(
    const std::string& name, const std::shared_ptr<os::Bundle>& bundleIn) {
  if (name.empty()) return nullptr;
  auto bundle = bundleIn ? bundleIn : os::Bundle::mainBundle();
  if (!bundle) return nullptr;
  std::string path = bundle->pathForResource(name, "json");
  if (path.empty()) path = bundle->pathForResource(name, "json", "animations");
  if (path.empty()) return nullptr;
  // One that cannot be read for now (no descriptors, say) is read again a
  // few times; one that still cannot be is no animation.
  int failure = 0;
  const std::optional<os::Data> bytes = os::Bundle::readFile(path, &failure);
  if (!bytes) return nullptr;
  return fromJSON(std::string(bytes->begin(), bytes->end()), path);
}

double LottieAnimation::frameRate() const {
  return impl_->anim->frameRate();
}
size_t LottieAnimation::totalFrames() const {
  return impl_->anim->totalFrame();
}
// As the animation format counts it: the frames (out point minus in point)
// over the frame rate.
double LottieAnimation::duration() const {
  return double(impl_->anim->totalFrame()) / impl_->anim->frameRate();
}
CGSize LottieAnimation::size() const {
  size_t w = 0, h = 0;
  impl_->anim->size(w, h);
  return {double(w), double(h)};
}

void LottieAnimation::render(size_t frame, uint32_t* pixels, int width, int height) const {
  rlottie::Surface surface(pixels, size_t(width), size_t(height), size_t(width) * 4);
  impl_->anim->renderSync(frame, surface);
}

// ---- Cache ----------------------------------------------------------------

std::shared_ptr<LRUAnimationCache> LRUAnimationCache::sharedCache() {
  static auto& cache = *new auto(std::make_shared<LRUAnimationCache>());
  return cache;
}

LottieAnimationPtr LRUAnimationCache::animationForKey(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == key) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().second;
    }
  return nullptr;
}

void LRUAnimationCache::setAnimation(LottieAnimationPtr animation, const std::string& key) {
  entries_.remove_if([&](auto& e) { return e.first == key; });
  entries_.emplace_front(key, std::move(animation));
  while (entries_.size() > capacity_) entries_.pop_back();
}

void LRUAnimationCache::clearCache() {
  entries_.clear();
}

void LRUAnimationCache::setCapacity(size_t c) {
  capacity_ = c;
  while (entries_.size() > capacity_) entries_.pop_back();
}

// ---- View ----------------------------------------------------------------

AnimationView::AnimationView(const CGRect& frame) : UIView(frame) {
  setOpaque(false);
}

AnimationView::AnimationView(const std::string& name, std::shared_ptr<os::Bundle> bundle,
                             std::shared_ptr<AnimationImageProvider>, LRUAnimationCachePtr cache)
    : AnimationView(CGRect{}) {
  name_ = name;
  if (name.empty()) return;
  LottieAnimationPtr a = cache ? cache->animationForKey(name) : nullptr;
  if (!a) {
    a = LottieAnimation::named(name, bundle);
    if (a && cache) cache->setAnimation(a, name);
  }
  animation_ = a;
  if (a) setFrame({{0, 0}, a->size()});
}

AnimationView::~AnimationView() {
  if (endTimer_) endTimer_->invalidate();
}

void AnimationView::setAnimation(LottieAnimationPtr a) {
  stop();
  animation_ = std::move(a);
  frameImage_.reset();
  invalidateIntrinsicContentSize();
}

double AnimationView::progressAt(uint64_t now) const {
  if (!playing_ || !animation_) return progress_;
  double span = to_ - from_;
  double dur = animation_->duration() * std::fabs(span) / speed_;
  if (dur <= 0) return to_;
  double t = double(now - start_) / 1e9 / dur;
  switch (loopMode_) {
    case LottieLoopMode::PlayOnce:
      t = std::min(t, 1.0);
      break;
    case LottieLoopMode::Loop:
      t = t - std::floor(t);
      break;
    case LottieLoopMode::AutoReverse: {
      double cycle = t - 2 * std::floor(t / 2);
      t = cycle <= 1 ? cycle : 2 - cycle;
      break;
    }
  }
  return from_ + span * t;
}

double AnimationView::currentProgress() const {
  return progressAt(detail::nowNanos());
}

size_t AnimationView::currentFrame() const {
  if (!animation_) return 0;
  size_t total = animation_->totalFrames();
  double f = currentProgress() * (total - 1);
  return std::min(total - 1, size_t(std::max(0.0, std::round(f))));
}

void AnimationView::setCurrentProgress(double p) {
  progress_ = std::clamp(p, 0.0, 1.0);
  if (playing_) {
    from_ = progress_;
    start_ = detail::nowNanos();
    scheduleEnd();
  }
}

void AnimationView::setLoopMode(LottieLoopMode m) {
  double p = currentProgress();
  loopMode_ = m;
  if (playing_) {
    progress_ = p;
    from_ = p;
    start_ = detail::nowNanos();
    scheduleEnd();
  }
}

void AnimationView::play(Completion completion) {
  play(progress_ >= 1 ? 0 : progress_, 1, loopMode_, std::move(completion));
}

void AnimationView::play(double from, double to, LottieLoopMode mode, Completion completion) {
  if (completion_) finish(false);
  if (!animation_) {
    if (completion) completion(false);
    return;
  }
  loopMode_ = mode;
  from_ = std::clamp(from, 0.0, 1.0);
  to_ = std::clamp(to, 0.0, 1.0);
  progress_ = from_;
  start_ = detail::nowNanos();
  playing_ = true;
  completion_ = std::move(completion);
  scheduleEnd();
}

void AnimationView::scheduleEnd() {
  if (endTimer_) endTimer_->invalidate();
  endTimer_.reset();
  if (!playing_ || loopMode_ != LottieLoopMode::PlayOnce || !animation_) return;
  double remaining = animation_->duration() * std::fabs(to_ - from_) / speed_;
  std::weak_ptr<AnimationView> weak = sharedAs<AnimationView>();
  endTimer_ = detail::scheduleAfter(os::dispatch::secondsToNanos(remaining), [weak] {
    if (auto v = weak.lock()) {
      v->progress_ = v->to_;
      v->playing_ = false;
      v->finish(true);
    }
  });
}

void AnimationView::finish(bool finished) {
  auto c = std::move(completion_);
  completion_ = nullptr;
  if (c) c(finished);
}

void AnimationView::stop() {
  if (endTimer_) endTimer_->invalidate();
  endTimer_.reset();
  playing_ = false;
  progress_ = 0;
  finish(false);
}

void AnimationView::pause() {
  progress_ = currentProgress();
  if (endTimer_) endTimer_->invalidate();
  endTimer_.reset();
  playing_ = false;
  finish(false);
}

CGSize AnimationView::intrinsicContentSize() const {
  return animation_ ? animation_->size() : CGSize{-1, -1};
}

void AnimationView::drawRect(CGContext& ctx, const CGRect& rect) {
  if (!animation_ || rect.isEmpty()) return;
  CGRect dest = detail::contentRect(contentMode(), rect, animation_->size());
  // Rendered at the screen's scale for the size it shows at.
  int w = std::max(1, int(std::ceil(dest.width() * 2))),
      h = std::max(1, int(std::ceil(dest.height() * 2)));
  w = std::min(w, 2048);
  h = std::min(h, 2048);
  size_t frame = currentFrame();
  if (!frameImage_ || frame != frameImageFrame_ || w != frameW_ || h != frameH_) {
    auto bm = std::make_shared<Bitmap>();
    bm->width = w;
    bm->height = h;
    bm->pixels.assign(size_t(w) * h, 0);
    animation_->render(frame, bm->pixels.data(), w, h);
    frameImage_ = std::make_shared<UIImage>(bm, 2.0);
    frameImageFrame_ = frame;
    frameW_ = w;
    frameH_ = h;
  }
  ctx.saveGState();
  ctx.clipToRect(rect);
  ctx.drawImage(*frameImage_, dest);
  ctx.restoreGState();
}

void AnimationView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "animation")) {
    name_ = v->asString();
    auto cache = LRUAnimationCache::sharedCache();
    auto anim = cache->animationForKey(name_);
    if (!anim && (anim = LottieAnimation::named(name_))) cache->setAnimation(anim, name_);
    animation_ = anim;
  }
  if (auto* v = attr(a, "loopMode")) {
    std::string s = v->asString();
    setLoopMode(s == "loop"          ? LottieLoopMode::Loop
                : s == "autoReverse" ? LottieLoopMode::AutoReverse
                                     : LottieLoopMode::PlayOnce);
  }
}

std::string AnimationView::debugDescription() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, " progress=%.3f%s", currentProgress(), playing_ ? " playing" : "");
  return UIView::debugDescription() + " animation=\"" + name_ + "\"" + buf;
}

}  // namespace os::ui
