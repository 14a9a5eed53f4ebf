/*
 * Lets the keyboard play the phone's surroundings and draws the device state over the simulated
 * screen. Keys become tilts, shoves, a pick-up, a covered proximity sensor or volume steps; the
 * motions are sequences of samples that move() writes to the shared motion source, at once or by
 * main-queue timers. The overlay reads the device status, sensor cover and vibration log anew on
 * each draw and keeps no copy of them. Motion state (rest_, moving_, motion_) belongs to the
 * bridge, which must be owned by a shared_ptr because its timers hold it.
 */
#include "os/device/DeviceSimulatorBridge.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "os/device/AudioServices.h"
#include "os/device/DeviceStatus.h"
#include "os/device/SystemVolume.h"
#include "os/device/UIDevice.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/UIBezierPath.h"
#include "os/ui/UIResponder.h"

namespace os::device {

using os::ui::CGContext;
using os::ui::CGPoint;
using os::ui::CGRect;
using os::ui::UIBezierPath;
using os::ui::UIColor;

namespace {

// Builds an offset, not a reading: plus() adds it to the sample at rest.
MotionSample offsetSample(CMAcceleration a, CMRotationRate r) {
  MotionSample s;
  s.acceleration = a;
  s.rotationRate = r;
  s.magneticField = {};
  return s;
}

MotionSample plus(const MotionSample& rest, const MotionSample& offset) {
  // Starts as a copy of the rest sample, so the magnetic field stays as it was; the offset's own
  // is ignored.
  MotionSample s = rest;
  s.acceleration.x += offset.acceleration.x;
  s.acceleration.y += offset.acceleration.y;
  s.acceleration.z += offset.acceleration.z;
  s.rotationRate.x += offset.rotationRate.x;
  s.rotationRate.y += offset.rotationRate.y;
  s.rotationRate.z += offset.rotationRate.z;
  return s;
}

// A lift off the table, a swing towards the user and a moment held tilted in
// the hand: the y axis reaches 1.2 g, beyond the least sensitive setting.
const std::vector<MotionSample>& pickUpOffsets() {
  static const std::vector<MotionSample>& offsets = *new std::vector<MotionSample>{
      offsetSample({0, 0, -0.8}, {0.5, 0, 0}),
      offsetSample({0.3, -0.4, -0.5}, {-2.5, 0.8, 0.3}),
      offsetSample({-0.4, -0.9, 0.1}, {-3.0, -1.2, 0.6}),
      offsetSample({0.2, -1.2, 0.6}, {-1.5, 0.5, -0.4}),
      offsetSample({0.05, -0.8, 0.45}, {-0.4, 0.1, 0.1}),
  };
  return offsets;
}
// Seconds from the key press, one for each entry of pickUpOffsets(). pickUp() indexes both lists
// together, so they must stay equally long.
constexpr double kPickUpTimes[] = {0, 0.1, 0.25, 0.4, 0.55};

std::shared_ptr<UIBezierPath> line(CGPoint a, CGPoint b) {
  auto p = UIBezierPath::bezierPath();
  p->moveToPoint(a);
  p->addLineToPoint(b);
  return p;
}

}  // namespace

DeviceSimulatorBridge::Layout DeviceSimulatorBridge::layout(const CGRect& screen) {
  constexpr double kWidth = 124, kHeight = 18;
  Layout l;
  // Sits 3 from the right edge: on a screen 320 wide starting at 0 the panel runs from x = 193 to
  // 317.
  l.panel = {screen.maxX() - kWidth - 3, screen.minY() + 1, kWidth, kHeight};
  const double mid = l.panel.midY();
  double x = l.panel.minX() + 5;
  // Places a mark at x, centred on the panel's height, and moves x past it, so the order of the
  // calls below is the order from left to right. With the 5 in front, marks and gaps take 118 of
  // the 124, leaving 6 at the right end.
  auto mark = [&](double w, double h, double gapAfter) {
    CGRect r{x, mid - h / 2, w, h};
    x += w + gapAfter;
    return r;
  };
  l.proximity = mark(12, 12, 5);
  l.torch = mark(14, 14, 5);
  l.vibration = mark(14, 14, 5);
  // The speaker has no rectangle of its own: drawOverlay() draws it 7 wide, 11 left of the bar,
  // within this gap of 16.
  l.sound = mark(14, 14, 5 + 8 + 3);  // the speaker sits before the bar
  l.volumeBar = mark(28, 4, 0);
  return l;
}

// Returns true for keys it claims. Shift is let through, unlike the other modifiers, because it
// turns a tilt into a shove.
bool DeviceSimulatorBridge::handleKey(const os::ui::KeyEvent& key) {
  if (key.modifiers & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) return false;
  const bool hard = (key.modifiers & KMOD_SHIFT) != 0;
  std::optional<Tilt> tilt;
  bool printable = true;
  switch (key.keycode) {
    case SDLK_LEFT:
      // Arrow keys type no character, so they work even while a field has the focus; the letters
      // that share their cases do not.
      printable = false;
      [[fallthrough]];
    case SDLK_a:
      tilt = Tilt::Left;
      break;
    case SDLK_RIGHT:
      printable = false;
      [[fallthrough]];
    case SDLK_d:
      tilt = Tilt::Right;
      break;
    case SDLK_UP:
      printable = false;
      [[fallthrough]];
    case SDLK_w:
      tilt = Tilt::Up;
      break;
    case SDLK_DOWN:
      printable = false;
      [[fallthrough]];
    case SDLK_s:
      tilt = Tilt::Down;
      break;
    case SDLK_p:
    case SDLK_c:
    case SDLK_EQUALS:
    case SDLK_PLUS:
    case SDLK_KP_PLUS:
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
      break;
    default:
      return false;
  }
  // Typing into a field must not shake the phone.
  if (printable && os::ui::UIResponder::currentFirstResponder()) return false;
  // The release of a claimed key is claimed too, but has no effect.
  if (!key.down) return true;
  if (tilt) {
    jolt(*tilt, hard);
  } else if (key.keycode == SDLK_p) {
    // Ignoring repeats keeps a held key from starting the motion over and over. Tilts do accept
    // them, so holding the key keeps the phone tilted.
    if (!key.repeat) pickUp();
  } else if (key.keycode == SDLK_c) {
    if (!key.repeat) {
      auto device = UIDevice::currentDevice();
      device->setSensorCovered(!device->isSensorCovered());
    }
  } else {
    const bool up = key.keycode != SDLK_MINUS && key.keycode != SDLK_KP_MINUS;
    // To the next whole step, as the phone's buttons do: a volume a slider
    // left between steps moves only to the neighbouring step.
    const double at = SystemVolume::volume() / kVolumeStep;
    // Counted in steps: from 5.4, up gives 6 and down gives 5; from 5, they give 6 and 4. The 1e-4
    // absorbs float rounding: a stored 4.99999 would otherwise go up to 5 and seem not to move.
    // The clamp holds the ends at 0 and 16.
    const double step = up ? std::floor(at + 1e-4) + 1 : std::ceil(at - 1e-4) - 1;
    SystemVolume::setHardwareVolume(float(std::clamp(step, 0.0, 16.0) * kVolumeStep));
  }
  return true;
}

void DeviceSimulatorBridge::jolt(Tilt tilt, bool hard) {
  // A tilt of 30 degrees turns gravity onto the low side; a shove pushes
  // 1.5 g along it. The rotation follows the right-hand rule of the axes
  // (x to the right of the screen, y to its top, z out of the glass).
  const double side = hard ? 1.5 : 0.5, lift = hard ? 0 : 1 - std::cos(M_PI / 6);
  const double spin = hard ? 6 : 2;
  MotionSample o = offsetSample({0, 0, lift}, {});
  switch (tilt) {
    case Tilt::Left:
      o.acceleration.x = -side;
      o.rotationRate.y = -spin;
      break;
    case Tilt::Right:
      o.acceleration.x = side;
      o.rotationRate.y = spin;
      break;
    case Tilt::Up:
      o.acceleration.y = side;
      o.rotationRate.x = -spin;
      break;
    case Tilt::Down:
      o.acceleration.y = -side;
      o.rotationRate.x = spin;
      break;
  }
  move({{0, o}}, kJoltSeconds);
}

void DeviceSimulatorBridge::pickUp() {
  std::vector<Step> steps;
  for (size_t i = 0; i < pickUpOffsets().size(); ++i)
    steps.push_back({kPickUpTimes[i], pickUpOffsets()[i]});
  // kPickUpSeconds has to lie after the last step at 0.55, because that final timer puts the phone
  // back to rest.
  move(steps, kPickUpSeconds);
}

void DeviceSimulatorBridge::move(const std::vector<Step>& steps, double endSeconds) {
  auto& source = MotionSampleSource::shared();
  // Ended first, so that the live samples written below take effect.
  if (source.isReplaying()) source.stopReplay();
  // Taken only when no motion is running. A key pressed mid-motion would otherwise save a tilted
  // sample as the rest, and the phone would never lie flat again.
  if (!moving_) rest_ = source.liveSample();
  moving_ = true;
  // Makes the timers of earlier motions stale: they still fire, but find another number in motion_
  // and do nothing. The newest motion alone brings the phone back to rest.
  const uint64_t motion = ++motion_;
  // The timers keep the bridge: the phone goes back to rest even when the
  // window has gone meanwhile.
  auto self = shared_from_this();
  auto at = [self, motion](double seconds, MotionSample sample, bool last) {
    os::dispatch::afterMain(seconds, [self, motion, sample, last] {
      if (self->motion_ != motion) return;
      MotionSampleSource::shared().setLiveSample(sample);
      if (last) self->moving_ = false;
    });
  };
  for (const auto& s : steps) {
    // The first step shows at once: the key press is the start of the motion.
    if (s.at <= 0)
      source.setLiveSample(plus(rest_, s.offset));
    else
      at(s.at, plus(rest_, s.offset), false);
  }
  at(endSeconds, rest_, true);
}

bool DeviceSimulatorBridge::isVibrating() const {
  const auto log = Vibration::log();
  // Looks at the latest entry alone, since a new vibration extends the buzz. The log holds
  // uptimes, so both sides are on the same clock.
  return !log.empty() && os::dispatch::uptime() < log.back() + kVibrationSeconds;
}

void DeviceSimulatorBridge::drawOverlay(CGContext& ctx, const CGRect& screen) {
  const DeviceStatus status = currentDeviceStatus();
  const bool covered = UIDevice::currentDevice()->isSensorCovered();
  const Layout l = layout(screen);
  const UIColor grey = UIColor::colorWithWhite(0.45, 1);

  // Opaque: the status bar's own marks lie beneath.
  ctx.setFillColor(UIColor::colorWithWhite(0.15, 1));
  ctx.fillPath(UIBezierPath::bezierPathWithRoundedRect(l.panel, l.panel.height() / 2)->CGPath());

  // Proximity sensor.
  if (covered) {
    ctx.setFillColor(UIColor::whiteColor());
    ctx.fillEllipseInRect(l.proximity.insetBy(1, 1));
  } else {
    ctx.setStrokeColor(grey);
    ctx.setLineWidth(1.5);
    ctx.strokePath(UIBezierPath::bezierPathWithOvalInRect(l.proximity.insetBy(1.5, 1.5))->CGPath());
  }

  // Torch: a lamp, with rays while lit.
  const CGPoint tc{l.torch.midX(), l.torch.midY()};
  if (status.torchOn) {
    const UIColor yellow = UIColor::colorWithRed(1, 0.85, 0.1, 1);
    ctx.setStrokeColor(yellow);
    ctx.setLineWidth(1.2);
    ctx.setLineCap(os::ui::CGLineCap::Round);
    for (int i = 0; i < 8; ++i) {
      // Eight rays, 45 degrees apart, start 5 from the centre and so clear the lamp's radius of
      // 3.8.
      const double a = i * M_PI / 4;
      ctx.strokePath(line({tc.x + 5 * std::cos(a), tc.y + 5 * std::sin(a)},
                          {tc.x + 6.8 * std::cos(a), tc.y + 6.8 * std::sin(a)})
                         ->CGPath());
    }
    ctx.setFillColor(yellow);
  } else {
    ctx.setFillColor(UIColor::colorWithWhite(0.3, 1));
  }
  ctx.fillEllipseInRect({tc.x - 3.8, tc.y - 3.8, 7.6, 7.6});

  // Vibration: a phone shaking between buzz lines, a pixel each way per
  // thirtieth of a second.
  if (isVibrating()) {
    const UIColor orange = UIColor::colorWithRed(1, 0.55, 0.1, 1);
    // Picks the side from the parity of the current thirtieth: 2.00 s gives 60, even, so left;
    // 2.04 s gives 61, odd, so right. Without a stored phase, repeated draws at one time look the
    // same.
    const double dx = (int64_t(os::dispatch::uptime() * 30) % 2) ? 1 : -1;
    const CGRect body{l.vibration.midX() - 3 + dx, l.vibration.minY() + 1.5, 6, 11};
    ctx.setFillColor(orange);
    ctx.fillPath(UIBezierPath::bezierPathWithRoundedRect(body, 1.5)->CGPath());
    ctx.setStrokeColor(orange);
    ctx.setLineWidth(1);
    // Mirrors one zigzag to both sides of the phone; multiplying by side makes its bends point
    // outwards on each.
    for (double side : {-1.0, 1.0}) {
      const double x = l.vibration.midX() + side * 5.5 + dx;
      auto zig = UIBezierPath::bezierPath();
      zig->moveToPoint({x, l.vibration.minY() + 3});
      zig->addLineToPoint({x + side * 1.2, l.vibration.minY() + 5.5});
      zig->addLineToPoint({x - side * 0.2, l.vibration.minY() + 8});
      zig->addLineToPoint({x + side * 1.2, l.vibration.minY() + 10.5});
      ctx.strokePath(zig->CGPath());
    }
  }

  // Alarm sound: a note.
  const UIColor note = status.soundPlaying ? UIColor::colorWithRed(1, 0.3, 0.3, 1) : grey;
  const CGRect s = l.sound;
  ctx.setFillColor(note);
  ctx.fillEllipseInRect({s.minX() + 2, s.maxY() - 5.5, 6, 4.5});
  // The stem ends 11 below the top of the mark, inside the head, which spans 8.5 to 13, so the two
  // join without a gap.
  ctx.fillRect({s.minX() + 6.8, s.minY() + 1.5, 1.4, s.height() - 4.5});
  auto flag = UIBezierPath::bezierPath();
  flag->moveToPoint({s.minX() + 8.2, s.minY() + 1.5});
  flag->addLineToPoint({s.maxX() - 1.5, s.minY() + 4.5});
  flag->addLineToPoint({s.maxX() - 1.5, s.minY() + 6.5});
  flag->addLineToPoint({s.minX() + 8.2, s.minY() + 4});
  flag->closePath();
  ctx.fillPath(flag->CGPath());

  // System volume: a speaker and a bar.
  const CGRect bar = l.volumeBar;
  auto speaker = UIBezierPath::bezierPath();
  const double sx = bar.minX() - 11, sy = bar.midY();
  speaker->moveToPoint({sx, sy - 2});
  speaker->addLineToPoint({sx + 3, sy - 2});
  speaker->addLineToPoint({sx + 7, sy - 5});
  speaker->addLineToPoint({sx + 7, sy + 5});
  speaker->addLineToPoint({sx + 3, sy + 2});
  speaker->addLineToPoint({sx, sy + 2});
  speaker->closePath();
  ctx.setFillColor(UIColor::colorWithWhite(0.85, 1));
  ctx.fillPath(speaker->CGPath());
  ctx.setFillColor(UIColor::colorWithWhite(0.3, 1));
  ctx.fillRect(bar);
  // Keeps the white part within the track; a volume of 0.5 fills 14 of its 28.
  const double volume = std::clamp<double>(status.systemVolume, 0, 1);
  if (volume > 0) {
    ctx.setFillColor(UIColor::whiteColor());
    ctx.fillRect({bar.minX(), bar.minY(), bar.width() * volume, bar.height()});
  }
}

// Both callbacks share ownership of the bridge, so it lives as long as the simulator holds them,
// even if the caller drops the returned pointer.
std::shared_ptr<DeviceSimulatorBridge> installSimulatorBridge(os::ui::Simulator& simulator) {
  auto bridge = std::make_shared<DeviceSimulatorBridge>();
  simulator.addOverlay(
      [bridge](CGContext& ctx, const CGRect& screen) { bridge->drawOverlay(ctx, screen); });
  simulator.setKeyHandler([bridge](const os::ui::KeyEvent& key) { return bridge->handleKey(key); });
  return bridge;
}

}  // namespace os::device
