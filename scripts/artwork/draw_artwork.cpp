// Draws the app's own images and animations into the bundle (resources/):
// icons and illustrations as PNG files, drawn with cairo, and the tiles'
// looping animations as animation JSON files.
//
//   g++ -std=c++20 -O2 scripts/artwork/draw_artwork.cpp
//       $(pkg-config --cflags --libs cairo) -o /tmp/draw_artwork   (one line)
//   /tmp/draw_artwork resources
//
// Every picture is plain geometry in the app's palette, so the output is the
// same on every machine. Re-run after changing a drawing; the files are
// committed.
#include <cairo.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace {

struct RGB {
  double r, g, b, a = 1;
};
constexpr RGB kOrange{245 / 255.0, 166 / 255.0, 35 / 255.0};
constexpr RGB kBlack{10 / 255.0, 10 / 255.0, 10 / 255.0};
constexpr RGB kTile{30 / 255.0, 32 / 255.0, 32 / 255.0};
constexpr RGB kDark{55 / 255.0, 55 / 255.0, 55 / 255.0};
constexpr RGB kMid{130 / 255.0, 130 / 255.0, 130 / 255.0};
constexpr RGB kText{200 / 255.0, 200 / 255.0, 200 / 255.0};
constexpr RGB kWhite{1, 1, 1};

std::string gOut;

void color(cairo_t* cr, RGB c) {
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Draws `size` points at `scale` pixels per point into "<dir>/<file>".
void png(const std::string& file, double w, double h, double scale,
         const std::function<void(cairo_t*)>& draw) {
  auto* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(std::lround(w * scale)),
                                       int(std::lround(h * scale)));
  auto* cr = cairo_create(s);
  cairo_scale(cr, scale, scale);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  draw(cr);
  cairo_destroy(cr);
  std::string path = gOut + "/images/" + file;
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  cairo_surface_destroy(s);
  std::printf("%s\n", path.c_str());
}

void roundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void star(cairo_t* cr, double cx, double cy, double outer, double inner) {
  for (int i = 0; i < 10; i++) {
    double a = -M_PI / 2 + i * M_PI / 5;
    double r = i % 2 ? inner : outer;
    if (i == 0)
      cairo_move_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
    else
      cairo_line_to(cr, cx + r * std::cos(a), cy + r * std::sin(a));
  }
  cairo_close_path(cr);
}

// The guard's shield, in a 160-point box scaled by `k`.
void shield(cairo_t* cr, double k) {
  cairo_move_to(cr, 80 * k, 14 * k);
  cairo_line_to(cr, 132 * k, 32 * k);
  cairo_line_to(cr, 132 * k, 76 * k);
  cairo_curve_to(cr, 132 * k, 112 * k, 108 * k, 134 * k, 80 * k, 148 * k);
  cairo_curve_to(cr, 52 * k, 134 * k, 28 * k, 112 * k, 28 * k, 76 * k);
  cairo_line_to(cr, 28 * k, 32 * k);
  cairo_close_path(cr);
}

void keyhole(cairo_t* cr, double k) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, 80 * k, 70 * k, 14 * k, 0, 2 * M_PI);
  cairo_move_to(cr, 73 * k, 78 * k);
  cairo_line_to(cr, 87 * k, 78 * k);
  cairo_line_to(cr, 92 * k, 114 * k);
  cairo_line_to(cr, 68 * k, 114 * k);
  cairo_close_path(cr);
}

void phone(cairo_t* cr, double x, double y, double w, double h, RGB c, double line) {
  color(cr, c);
  cairo_set_line_width(cr, line);
  roundRect(cr, x, y, w, h, w * 0.18);
  cairo_stroke(cr);
  cairo_move_to(cr, x + w * 0.4, y + h - line * 2);
  cairo_line_to(cr, x + w * 0.6, y + h - line * 2);
  cairo_stroke(cr);
}

void bell(cairo_t* cr) {
  color(cr, kOrange);
  cairo_arc(cr, 30, 11, 3.5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_move_to(cr, 14, 42);
  cairo_curve_to(cr, 17, 36, 16, 30, 17, 25);
  cairo_curve_to(cr, 18, 17, 24, 13, 30, 13);
  cairo_curve_to(cr, 36, 13, 42, 17, 43, 25);
  cairo_curve_to(cr, 44, 30, 43, 36, 46, 42);
  cairo_close_path(cr);
  cairo_fill(cr);
  roundRect(cr, 11, 41, 38, 5, 2.5);
  cairo_fill(cr);
  cairo_arc(cr, 30, 49, 4.5, 0, M_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, 3);
  for (int side : {-1, 1}) {
    cairo_new_sub_path(cr);
    double cx = 30, cy = 30;
    double a0 = side < 0 ? M_PI * 0.82 : -M_PI * 0.18, a1 = side < 0 ? M_PI * 1.18 : M_PI * 0.18;
    cairo_arc(cr, cx, cy, 25, a0, a1);
    cairo_stroke(cr);
  }
}

void bolt(cairo_t* cr) {
  color(cr, kOrange);
  cairo_move_to(cr, 38, 3);
  cairo_line_to(cr, 14, 34);
  cairo_line_to(cr, 28, 34);
  cairo_line_to(cr, 22, 57);
  cairo_line_to(cr, 47, 23);
  cairo_line_to(cr, 33, 23);
  cairo_line_to(cr, 42, 3);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void vibration(cairo_t* cr) {
  phone(cr, 20, 9, 20, 42, kOrange, 3);
  cairo_set_line_width(cr, 2.5);
  for (int side : {-1, 1}) {
    double x = side < 0 ? 13 : 47;
    cairo_move_to(cr, x, 18);
    cairo_line_to(cr, x - 3 * side, 24);
    cairo_line_to(cr, x, 30);
    cairo_line_to(cr, x - 3 * side, 36);
    cairo_line_to(cr, x, 42);
    cairo_stroke(cr);
    double x2 = side < 0 ? 6 : 54;
    cairo_move_to(cr, x2, 24);
    cairo_line_to(cr, x2, 36);
    cairo_stroke(cr);
  }
}

// A looping ripple: an orange ring that grows from the middle and fades out;
// the loop ends with the ring gone, so it repeats without a jump.
std::string ripple(double seconds, double strokeWidth) {
  const int frames = int(std::lround(seconds * 30));
  char buf[4096];
  std::snprintf(
      buf, sizeof buf,
      R"({"v":"5.5.2","fr":30,"ip":0,"op":%d,"w":150,"h":150,"nm":"ripple","ddd":0,"assets":[],"layers":[)"
      R"({"ddd":0,"ind":1,"ty":4,"nm":"ring","sr":1,"ks":{)"
      R"("o":{"a":1,"k":[{"t":0,"s":[90],"e":[0],"i":{"x":[0.4],"y":[1]},"o":{"x":[0.6],"y":[0]}},{"t":%d}]},)"
      R"("r":{"a":0,"k":0},"p":{"a":0,"k":[75,75,0]},"a":{"a":0,"k":[0,0,0]},)"
      R"("s":{"a":1,"k":[{"t":0,"s":[35,35,100],"e":[100,100,100],"i":{"x":[0.3,0.3,0.3],"y":[1,1,1]},"o":{"x":[0.5,0.5,0.5],"y":[0,0,0]}},{"t":%d}]}},)"
      R"("ao":0,"shapes":[{"ty":"gr","nm":"g","it":[)"
      R"({"ty":"el","nm":"e","d":1,"s":{"a":0,"k":[140,140]},"p":{"a":0,"k":[0,0]}},)"
      R"({"ty":"st","nm":"s","c":{"a":0,"k":[0.961,0.651,0.137,1]},"o":{"a":0,"k":100},"w":{"a":0,"k":%.1f},"lc":2,"lj":2},)"
      R"({"ty":"tr","p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]}],)"
      R"("ip":0,"op":%d,"st":0,"bm":0}]})",
      frames, frames, frames, strokeWidth, frames);
  return buf;
}

void writeText(const std::string& file, const std::string& text) {
  std::string path = gOut + "/animations/" + file;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  std::fputs(text.c_str(), f);
  std::fputc('\n', f);
  std::fclose(f);
  std::printf("%s\n", path.c_str());
}

// An illustration frame: a rounded panel with a figure and the guard's
// shield beside it.
void panel(cairo_t* cr, double w, double h) {
  color(cr, kTile);
  roundRect(cr, 0, 0, w, h, 16);
  cairo_fill(cr);
}

void smallShield(cairo_t* cr, double x, double y, double k) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  color(cr, kOrange);
  shield(cr, k);
  cairo_fill(cr);
  color(cr, kTile);
  keyhole(cr, k);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
    return 2;
  }
  gOut = argv[1];
  mkdir((gOut + "/images").c_str(), 0755);
  mkdir((gOut + "/animations").c_str(), 0755);

  // The start screen's product image.
  png("morviLogo@2x.png", 160, 160, 2, [](cairo_t* cr) {
    color(cr, kTile);
    shield(cr, 1);
    cairo_fill_preserve(cr);
    color(cr, kOrange);
    cairo_set_line_width(cr, 6);
    cairo_stroke(cr);
    keyhole(cr, 1);
    cairo_fill(cr);
  });

  // The app's icon (the bundle's CFBundleIcons names it): the guard's
  // shield in orange on the app's black, 60 points at 2x.
  png("AppIcon60x60@2x.png", 60, 60, 2, [](cairo_t* cr) {
    color(cr, kBlack);
    cairo_paint(cr);
    cairo_save(cr);
    cairo_translate(cr, 30 - 80 * 0.34, 30 - 81 * 0.34);
    color(cr, kOrange);
    shield(cr, 0.34);
    cairo_fill(cr);
    color(cr, kBlack);
    keyhole(cr, 0.34);
    cairo_fill(cr);
    cairo_restore(cr);
  });

  // The login screen's background: the black of the app with a faint
  // pattern of shields and an orange glow at the top. The toolkit reads PNG,
  // so the picture the screen asks for as "wallpaper1.jpg" is this file.
  png("wallpaper1.jpg.png", 375, 667, 1, [](cairo_t* cr) {
    color(cr, kBlack);
    cairo_paint(cr);
    cairo_pattern_t* glow = cairo_pattern_create_radial(187.5, 0, 10, 187.5, 0, 420);
    cairo_pattern_add_color_stop_rgba(glow, 0, kOrange.r, kOrange.g, kOrange.b, 0.35);
    cairo_pattern_add_color_stop_rgba(glow, 1, kOrange.r, kOrange.g, kOrange.b, 0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    for (int row = 0; row < 9; ++row) {
      for (int col = 0; col < 5; ++col) {
        cairo_save(cr);
        cairo_translate(cr, col * 80 + (row % 2) * 40 - 20, row * 80 + 20);
        cairo_scale(cr, 0.25, 0.25);
        color(cr, kTile);
        shield(cr, 1);
        cairo_fill(cr);
        cairo_restore(cr);
      }
    }
  });

  // Rating stars.
  png("rateFull@2x.png", 30, 30, 2, [](cairo_t* cr) {
    color(cr, kOrange);
    star(cr, 15, 15.8, 14, 6);
    cairo_fill(cr);
  });
  png("rateEmpty@2x.png", 30, 30, 2, [](cairo_t* cr) {
    color(cr, kMid);
    cairo_set_line_width(cr, 1.5);
    star(cr, 15, 15.8, 13, 5.6);
    cairo_stroke(cr);
  });

  // Navigation-bar back icon (drawn white; bar items tint it).
  png("backIcon@2x.png", 24, 24, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, 15, 4);
    cairo_line_to(cr, 7, 12);
    cairo_line_to(cr, 15, 20);
    cairo_stroke(cr);
  });

  // Slider thumb.
  png("kolkoM@2x.png", 24, 24, 2, [](cairo_t* cr) {
    color(cr, kBlack);
    cairo_arc(cr, 12, 12, 10, 0, 2 * M_PI);
    cairo_fill_preserve(cr);
    color(cr, kOrange);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
    cairo_arc(cr, 12, 12, 3.5, 0, 2 * M_PI);
    cairo_fill(cr);
  });

  // Action icons.
  png("sm_ring_big@2x.png", 60, 60, 2, bell);
  png("sm_flash_big@2x.png", 60, 60, 2, bolt);
  png("ic_vibration@2x.png", 60, 60, 2, vibration);

  // Movement indicator of an alarm's trigger (drawn white; the list tints it):
  // a phone rocking between two arcs.
  png("move@2x.png", 30, 30, 2, [](cairo_t* cr) {
    cairo_save(cr);
    cairo_translate(cr, 15, 15);
    cairo_rotate(cr, -M_PI / 12);
    phone(cr, -5, -9, 10, 18, kWhite, 2);
    cairo_restore(cr);
    color(cr, kWhite);
    cairo_set_line_width(cr, 2);
    for (int side : {-1, 1}) {
      const double mid = side < 0 ? M_PI : 0;
      cairo_new_sub_path(cr);
      cairo_arc(cr, 15, 15, 10.5, mid - M_PI / 6, mid + M_PI / 6);
      cairo_stroke(cr);
      cairo_new_sub_path(cr);
      cairo_arc(cr, 15, 15, 13.5, mid - M_PI / 9, mid + M_PI / 9);
      cairo_stroke(cr);
    }
  });

  // Settings row icons.
  png("check.png", 30, 30, 1, [](cairo_t* cr) {
    color(cr, kOrange);
    cairo_set_line_width(cr, 2);
    cairo_arc(cr, 15, 15, 12.5, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, 9.5, 15.5);
    cairo_line_to(cr, 13.5, 19.5);
    cairo_line_to(cr, 21, 11);
    cairo_stroke(cr);
  });
  png("fb.png", 30, 30, 1, [](cairo_t* cr) {
    // Two people: a community page.
    color(cr, kText);
    cairo_arc(cr, 11, 10, 4.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, 11, 26, 9, M_PI, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, 20.5, 11.5, 3.8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, 21, 26, 7.5, M_PI, 2 * M_PI);
    cairo_fill(cr);
  });
  png("twitterIcon@2x.png", 30, 30, 2, [](cairo_t* cr) {
    // A speech bubble: an account to talk to.
    color(cr, kText);
    roundRect(cr, 3, 5, 24, 16, 6);
    cairo_fill(cr);
    cairo_move_to(cr, 9, 20);
    cairo_line_to(cr, 8, 27);
    cairo_line_to(cr, 16, 20);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
  png("star@2x.png", 30, 30, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    star(cr, 15, 15.8, 13, 5.5);
    cairo_fill(cr);
  });

  // Hint illustrations.
  png("instructionsMorvi@2x.png", 150, 150, 2, [](cairo_t* cr) {
    // The guard as a silhouette (recoloured at run time): a shield with eyes.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    color(cr, kWhite);
    shield(cr, 150.0 / 160);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 60, 66, 9, 0, 2 * M_PI);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 90, 66, 9, 0, 2 * M_PI);
    cairo_move_to(cr, 58, 96);
    cairo_curve_to(cr, 66, 106, 84, 106, 92, 96);
    cairo_line_to(cr, 88, 94);
    cairo_curve_to(cr, 80, 100, 70, 100, 62, 94);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
  png("instructions.png", 240, 160, 1, [](cairo_t* cr) {
    // Arm, walk away, come back: three steps with arrows.
    panel(cr, 240, 160);
    for (int i = 0; i < 3; i++) {
      double x = 24 + i * 76;
      phone(cr, x, 40, 40, 76, i == 1 ? kOrange : kText, 3);
      if (i < 2) {
        color(cr, kMid);
        cairo_set_line_width(cr, 3);
        cairo_move_to(cr, x + 48, 78);
        cairo_line_to(cr, x + 68, 78);
        cairo_move_to(cr, x + 62, 72);
        cairo_line_to(cr, x + 68, 78);
        cairo_line_to(cr, x + 62, 84);
        cairo_stroke(cr);
      }
    }
    smallShield(cr, 102, 58, 0.22);
  });
  png("instructionsPhone.png", 240, 160, 1, [](cairo_t* cr) {
    // A phone lying on a table, guarded.
    panel(cr, 240, 160);
    color(cr, kMid);
    cairo_set_line_width(cr, 4);
    cairo_move_to(cr, 30, 122);
    cairo_line_to(cr, 210, 122);
    cairo_stroke(cr);
    color(cr, kText);
    roundRect(cr, 70, 106, 100, 14, 5);
    cairo_fill(cr);
    smallShield(cr, 96, 30, 0.32);
  });
  png("instructionsLaptop.png", 240, 160, 1, [](cairo_t* cr) {
    // A phone resting on a laptop.
    panel(cr, 240, 160);
    color(cr, kText);
    cairo_set_line_width(cr, 4);
    roundRect(cr, 62, 40, 116, 74, 6);
    cairo_stroke(cr);
    roundRect(cr, 40, 118, 160, 10, 4);
    cairo_fill(cr);
    color(cr, kOrange);
    roundRect(cr, 98, 104, 44, 10, 4);
    cairo_fill(cr);
    smallShield(cr, 102, 52, 0.22);
  });
  png("instructionsCase.png", 240, 160, 1, [](cairo_t* cr) {
    // A suitcase with the phone inside.
    panel(cr, 240, 160);
    color(cr, kText);
    cairo_set_line_width(cr, 4);
    roundRect(cr, 96, 26, 48, 22, 6);
    cairo_stroke(cr);
    roundRect(cr, 50, 44, 140, 94, 10);
    cairo_stroke(cr);
    phone(cr, 106, 58, 28, 54, kOrange, 3);
    smallShield(cr, 108, 68, 0.15);
  });

  // The option tiles' looping animations (drawn over the tiles' images).
  writeText("sm_ring_big.json", ripple(1.6, 4));
  writeText("sm_flash_big.json", ripple(1.2, 3));
  writeText("ic_vibration.json", ripple(1.0, 5));
  // Navigation-bar icons (drawn white; bar items tint them).
  png("infoIcon@2x.png", 24, 24, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 2);
    cairo_arc(cr, 12, 12, 10, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_arc(cr, 12, 7.5, 1.6, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_line_width(cr, 2.4);
    cairo_move_to(cr, 12, 11);
    cairo_line_to(cr, 12, 17.5);
    cairo_stroke(cr);
  });
  png("infoIconSelected@2x.png", 24, 24, 2, [](cairo_t* cr) {
    // The same "i" on a filled disc with a mark: something new to read.
    color(cr, kWhite);
    cairo_arc(cr, 12, 12, 11, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_arc(cr, 12, 7.5, 1.8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_line_width(cr, 2.6);
    cairo_move_to(cr, 12, 11);
    cairo_line_to(cr, 12, 17.5);
    cairo_stroke(cr);
  });
  png("addIcon-1@2x.png", 24, 24, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, 12, 3);
    cairo_line_to(cr, 12, 21);
    cairo_move_to(cr, 3, 12);
    cairo_line_to(cr, 21, 12);
    cairo_stroke(cr);
  });
  png("forwardIcon@2x.png", 24, 24, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 2.5);
    cairo_move_to(cr, 9, 4);
    cairo_line_to(cr, 17, 12);
    cairo_line_to(cr, 9, 20);
    cairo_stroke(cr);
  });
  // The list's delete action (tinted orange at run time).
  png("trash@2x.png", 30, 30, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 2.2);
    cairo_move_to(cr, 5, 8);
    cairo_line_to(cr, 25, 8);
    cairo_stroke(cr);
    roundRect(cr, 12, 3.5, 6, 4.5, 1.5);
    cairo_stroke(cr);
    cairo_move_to(cr, 7.5, 8);
    cairo_line_to(cr, 9, 27);
    cairo_line_to(cr, 21, 27);
    cairo_line_to(cr, 22.5, 8);
    cairo_stroke(cr);
    for (double x : {12.5, 17.5}) {
      cairo_move_to(cr, x, 12);
      cairo_line_to(cr, x, 23);
      cairo_stroke(cr);
    }
  });
  // The editor's segment markers and timers indicator (tinted at run time).
  png("crossSm@2x.png", 20, 20, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_arc(cr, 10, 10, 9, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_set_line_width(cr, 2.2);
    cairo_move_to(cr, 10, 5);
    cairo_line_to(cr, 10, 15);
    cairo_move_to(cr, 5, 10);
    cairo_line_to(cr, 15, 10);
    cairo_stroke(cr);
  });
  png("timers@2x.png", 40, 40, 2, [](cairo_t* cr) {
    color(cr, kWhite);
    cairo_set_line_width(cr, 3);
    cairo_arc(cr, 20, 22, 14, 0, 2 * M_PI);
    cairo_stroke(cr);
    cairo_move_to(cr, 20, 22);
    cairo_line_to(cr, 20, 13);
    cairo_move_to(cr, 20, 22);
    cairo_line_to(cr, 26, 26);
    cairo_stroke(cr);
    roundRect(cr, 16, 2, 8, 4, 1.5);
    cairo_fill(cr);
  });
  // The empty list: a phone with the guard's shield, waiting for an alarm.
  png("emptyList@2x.png", 200, 200, 2, [](cairo_t* cr) {
    phone(cr, 62, 20, 76, 150, kDark, 5);
    smallShield(cr, 52, 48, 0.6);
  });
  // The phone that swings on the sensitivity screen.
  png("iphone@2x.png", 80, 150, 2, [](cairo_t* cr) {
    color(cr, kTile);
    roundRect(cr, 4, 4, 72, 142, 14);
    cairo_fill(cr);
    phone(cr, 4, 4, 72, 142, kText, 4);
  });

  return 0;
}
