/*
 * Runs a window's frames, with or without an SDL window to show them. open() starts SDL video and
 * makes the window, renderer and streaming texture; step() takes input, drains the main queue and
 * run loop, calls the hooks and renders, and run() repeats it until quit_ is set. Drawing happens
 * in one CPU pixel buffer in Impl: Renderer draws the window there, cairo dims it and adds the
 * overlays, and the result is copied to the texture if there is one. Without open(), step() still
 * fills that buffer, which is what lastFrame() copies.
 */
#include "os/ui/Simulator.h"

#include <SDL.h>
#include <cairo.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "os/dispatch/Dispatch.h"
#include "os/ui/Renderer.h"
#include "os/ui/UIResponder.h"
#include "os/ui/UIScreen.h"
#include "os/ui/detail/Cairo.h"

namespace os::ui {

// Keeps the SDL handles out of the header. The pointers stay null until open() makes them, and the
// destructor and render() test for that.
struct Simulator::Impl {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  // Replaced by the window's own size in open() or in the first headless render(); before that,
  // lastFrame() gives a blank picture of this size.
  int width = 750, height = 1334;  // 2x pixels
  std::vector<uint32_t> pixels;
  bool sdlStarted = false;
};

namespace {

// Whether the video driver SDL started shows a window: every driver but the
// invisible ones, which count only when named in SDL_VIDEODRIVER.
bool showsAWindow(const std::string& driver) {
  if (driver != "offscreen" && driver != "dummy") return true;
  const char* asked = SDL_GetHint(SDL_HINT_VIDEODRIVER);
  if (!asked) return false;
  // Commas around both the list and the name make only whole entries match: "x11,dummy" becomes
  // ",x11,dummy,", which contains ",dummy,".
  const std::string list = std::string(",") + asked + ",";
  return list.find("," + driver + ",") != std::string::npos;
}

std::string noDisplayReason() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset, and DISPLAY is reported before
  // WAYLAND_DISPLAY when both are set.
  if (x && *x) return std::string("no display server answers at DISPLAY=") + x;
  if (wayland && *wayland)
    return std::string("no display server answers at WAYLAND_DISPLAY=") + wayland;
  return "DISPLAY is not set";
}

// Standard error held back while SDL looks for a display: the display
// libraries it tries print their own complaints there (the Wayland client
// library, for one, that XDG_RUNTIME_DIR is not set), which say nothing the
// caller's one line does not. What was held is printed after all when
// keep() is called; otherwise it goes. Only for use before other threads
// run: what they print meanwhile is held too.
class HeldStandardError {
 public:
  HeldStandardError() {
    // Text already buffered belongs to the real standard error, so it must leave before the
    // descriptor is swapped.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    // A memory file needs no reader, so a long complaint cannot block SDL as a full pipe would.
    held_ = ::memfd_create("morvi-held-stderr", MFD_CLOEXEC);
    // If one of the steps fails, nothing is held: restore() puts the descriptor back and closes
    // the copy.
    if (saved_ < 0 || held_ < 0 || ::dup2(held_, STDERR_FILENO) < 0) restore();
  }
  ~HeldStandardError() {
    restore();
    if (held_ >= 0) ::close(held_);
  }
  HeldStandardError(const HeldStandardError&) = delete;
  HeldStandardError& operator=(const HeldStandardError&) = delete;

  void keep() {
    // Standard error must be back before the copying starts, or the loop would write into the file
    // it is reading.
    if (!restore() || held_ < 0) return;
    char buffer[4096];
    ssize_t n = 0;
    off_t at = 0;
    // The descriptor's own position stands after the text just written, so pread() reads from an
    // explicit offset starting at 0.
    while ((n = ::pread(held_, buffer, sizeof buffer, at)) > 0) {
      at += n;
      // write() may take only part of the block: if it takes 1000 of 4096 bytes, the next round
      // offers the 3096 left.
      for (ssize_t done = 0, w = 0; done < n; done += w) {
        w = ::write(STDERR_FILENO, buffer + done, size_t(n - done));
        if (w <= 0) return;
      }
    }
  }

 private:
  // Standard error back where it was; false when it was never moved.
  bool restore() {
    // saved_ doubles as the "still redirected" flag, so the destructor's call after keep() does
    // nothing.
    if (saved_ < 0) return false;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    return true;
  }

  int saved_ = -1;
  int held_ = -1;
};

}  // namespace

Simulator::Simulator(std::shared_ptr<UIWindow> window) : Simulator(std::move(window), Options{}) {}

Simulator::Simulator(std::shared_ptr<UIWindow> window, Options options)
    : window_(std::move(window)), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Simulator::~Simulator() {
  // The order is the reverse of creation, since the texture belongs to the renderer and the
  // renderer to the window.
  if (impl_->texture) SDL_DestroyTexture(impl_->texture);
  if (impl_->renderer) SDL_DestroyRenderer(impl_->renderer);
  if (impl_->window) SDL_DestroyWindow(impl_->window);
  if (impl_->sdlStarted) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  Renderer::enableTransitionSnapshots(false);
}

bool Simulator::displayAvailable(std::string* error) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Lives until the function returns, so its destructor gives standard error back on both ways
  // out.
  HeldStandardError held;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    if (error) *error = SDL_GetError();
    return false;
  }
  const char* driver = SDL_GetCurrentVideoDriver();
  // A successful start proves nothing by itself, because SDL may have settled for an invisible
  // driver.
  const bool shows = driver && showsAWindow(driver);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  if (shows) held.keep();
  if (!shows && error) *error = noDisplayReason();
  return shows;
}

bool Simulator::isOpen() const {
  return impl_->window != nullptr;
}

bool Simulator::open(std::string* error) {
  if (isOpen()) return true;
  auto failed = [&] {
    if (error) *error = SDL_GetError();
    return false;
  };
  // SIGINT and SIGTERM belong to the program (it ends through its own way
  // out): SDL must not turn them into a quit event.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return failed();
  impl_->sdlStarted = true;
  // Without a display SDL falls back to a driver that shows nothing; that
  // is a display only when asked for by name (tests).
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver && !showsAWindow(driver)) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // Cleared because the subsystem was just shut down here; the destructor would otherwise shut
    // it down again.
    impl_->sdlStarted = false;
    if (error) *error = noDisplayReason();
    return false;
  }
  CGRect b = window_->bounds();
  // Two pixels per point: a 375 x 667 point window gets a 750 x 1334 buffer, whatever the zoom.
  impl_->width = int(b.width() * 2);
  impl_->height = int(b.height() * 2);
  impl_->pixels.assign(size_t(impl_->width) * impl_->height, 0);
  // Only the desktop window follows the zoom; SDL scales the texture to fit. At zoom 0.5, 375
  // points become int(187.5) = 187, and the lower bound of 1 keeps a tiny window valid.
  int ww = std::max(1, int(b.width() * options_.zoom)),
      wh = std::max(1, int(b.height() * options_.zoom));
  impl_->window = SDL_CreateWindow(options_.title.c_str(), SDL_WINDOWPOS_CENTERED,
                                   SDL_WINDOWPOS_CENTERED, ww, wh, 0);
  if (!impl_->window) return failed();
  Uint32 flags = options_.vsync ? SDL_RENDERER_PRESENTVSYNC : 0;
  impl_->renderer = SDL_CreateRenderer(impl_->window, -1, flags);
  if (!impl_->renderer)
    impl_->renderer = SDL_CreateRenderer(impl_->window, -1, SDL_RENDERER_SOFTWARE);
  if (!impl_->renderer) return failed();
  // This format has the same layout as cairo's ARGB32, a native 32-bit word with alpha on top, so
  // frames upload without conversion.
  impl_->texture = SDL_CreateTexture(impl_->renderer, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, impl_->width, impl_->height);
  if (!impl_->texture) return failed();
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  SDL_StartTextInput();
  Renderer::enableTransitionSnapshots(true);
  return true;
}

void Simulator::handleEvents() {
  SDL_Event e;
  // Mouse positions come in window pixels: at zoom 2, a click at (300, 100) is the point (150,
  // 50).
  auto point = [&](int x, int y) { return CGPoint{x / options_.zoom, y / options_.zoom}; };
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_QUIT:
        quit_ = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT) {
          // Marks a touch in progress, so that moves without the button are ignored and a release
          // counts only after a press seen here.
          mouseDown_ = true;
          window_->touchDown(point(e.button.x, e.button.y));
        }
        break;
      case SDL_MOUSEMOTION:
        if (mouseDown_) window_->touchMove(point(e.motion.x, e.motion.y));
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT && mouseDown_) {
          mouseDown_ = false;
          window_->touchUp(point(e.button.x, e.button.y));
        }
        break;
      case SDL_TEXTINPUT:
        // Typed characters come through this event as UTF-8, which is why the key branch below
        // inserts nothing for letter keys.
        if (auto r = UIResponder::currentFirstResponder()) r->insertText(e.text.text);
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        KeyEvent k;
        k.keycode = e.key.keysym.sym;
        k.name = SDL_GetKeyName(e.key.keysym.sym);
        k.down = e.type == SDL_KEYDOWN;
        k.repeat = e.key.repeat != 0;
        k.modifiers = e.key.keysym.mod;
        // The handler sees presses, releases and repeats before the defaults; the defaults act on
        // presses only.
        if (keyHandler_ && keyHandler_(k)) break;
        if (!k.down) break;
        auto r = UIResponder::currentFirstResponder();
        if (k.keycode == SDLK_BACKSPACE && r)
          r->deleteBackward();
        else if (k.keycode == SDLK_RETURN && r)
          r->insertText("\n");
        else if (k.keycode == SDLK_ESCAPE)
          quit_ = true;
        break;
      }
      default:
        break;
    }
  }
}

void Simulator::render() {
  auto& im = *impl_;
  if (im.pixels.empty()) {
    // Headless stepping (never opened): frames still render for lastFrame().
    im.width = int(window_->bounds().width() * 2);
    im.height = int(window_->bounds().height() * 2);
    im.pixels.assign(size_t(im.width) * im.height, 0);
  }
  Renderer::renderWindowInto(window_, im.pixels.data(), im.width, im.height, im.width * 4, 2);
  // The surface wraps the same memory instead of copying it, so drawing lands on top of the
  // rendered window. It must be flushed before the pixels are read for the texture.
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(im.pixels.data()),
                                          CAIRO_FORMAT_ARGB32, im.width, im.height, im.width * 4);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 2, 2);
  CGRect screen = window_->bounds();
  // Opacity of the black laid over the picture: brightness 1 gives 0, 0.5 gives 0.45 and 0 gives
  // 0.9.
  double dim = (1 - UIScreen::mainScreen()->brightness()) * 0.9;
  if (dim > 0) {
    cairo_set_source_rgba(cr, 0, 0, 0, dim);
    cairo_paint(cr);
  }
  {
    // The enclosing block ends this wrapper before the cairo context under it is destroyed.
    CGContext ctx(cr);
    for (auto& o : overlays_) {
      // Saved and restored around each overlay, so a clip or transform set by one does not reach
      // the next.
      ctx.saveGState();
      o(ctx, screen);
      ctx.restoreGState();
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  if (im.texture) {
    SDL_UpdateTexture(im.texture, nullptr, im.pixels.data(), im.width * 4);
    SDL_RenderClear(im.renderer);
    SDL_RenderCopy(im.renderer, im.texture, nullptr, nullptr);
    SDL_RenderPresent(im.renderer);
  }
  frames_++;
}

bool Simulator::step() {
  // Input goes first, so work it puts on the main queue can run in this step and show in this
  // frame.
  if (isOpen()) handleEvents();
  os::dispatch::drainMain();
  os::dispatch::RunLoop::main().runFor(0);
  for (auto& h : hooks_) h();
  render();
  return !quit_;
}

void Simulator::run() {
  using clock = std::chrono::steady_clock;
  while (!quit_) {
    auto start = clock::now();
    if (!step()) break;
    // Without vsync the frame is padded to 1/60 s counted from its start; a frame that took longer
    // is followed by the next at once.
    if (!options_.vsync) std::this_thread::sleep_until(start + std::chrono::microseconds(16667));
  }
}

UIImagePtr Simulator::lastFrame() const {
  auto bm = std::make_shared<Bitmap>();
  bm->width = impl_->width;
  bm->height = impl_->height;
  // A copy, so later frames do not change an image already handed out.
  bm->pixels = impl_->pixels;
  if (bm->pixels.empty()) bm->pixels.assign(size_t(bm->width) * bm->height, 0);
  return std::make_shared<UIImage>(bm, 2.0);
}

}  // namespace os::ui
