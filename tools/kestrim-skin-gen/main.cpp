// Draws the plain pictures of the installer's skins (flat shapes, the product's blue) into
// <skin folder>/img and the window icon into <skin folder>/icon. Usage: kestrim-skin-gen <skin folder>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Colours are packed as 0xAARRGGBB, which is the order Rgba unpacks them in. Every constant here
// has alpha 0xff, so each one is fully opaque.
constexpr uint32_t kBlue = 0xff0080ff;
constexpr uint32_t kBlueDark = 0xff006ad6;
constexpr uint32_t kGrey = 0xffd9d9d9;
constexpr uint32_t kGreyText = 0xff8c8c8c;

// Splits a packed 0xAARRGGBB value into cairo's 0..1 channels. For example, kBlue 0xff0080ff gives
// red 0, green 128/255 ≈ 0.502, blue 1 and alpha 1.
void Rgba(cairo_t* cr, uint32_t c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        ((c >> 24) & 0xff) / 255.0);
}

// Adds a closed rounded rectangle as a new sub-path and leaves filling or stroking to the caller.
// Corners are traced from the top right, clockwise in screen space. The radius r should not exceed
// half of w or h, or the corner arcs cross each other.
void RoundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Starts from a transparent w×h ARGB32 surface, lets draw paint on it, then writes it as PNG. Only
// a failed write is reported, on stderr, and it turns the result false.
bool Save(const fs::path& file, int w, int h, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  const bool ok = cairo_surface_write_to_png(s, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", file.c_str());
  return ok;
}

// Lays the text out with Pango at an absolute size in pixels. (x, y) is where the layout's
// top-left corner goes, not a baseline.
void Text(cairo_t* cr, const char* text, double x, double y, int px, uint32_t color, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* d = pango_font_description_from_string("WenQuanYi Micro Hei");
  // Absolute sizes are given in Pango units. So px 13 becomes 13 * PANGO_SCALE.
  pango_font_description_set_absolute_size(d, px * PANGO_SCALE);
  if (bold) pango_font_description_set_weight(d, PANGO_WEIGHT_BOLD);
  pango_layout_set_font_description(layout, d);
  pango_layout_set_text(layout, text, -1);
  Rgba(cr, color);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(d);
  g_object_unref(layout);
}

// A flat button: filled (or outlined) rounded rectangle.
auto Button(uint32_t fill, uint32_t border, double radius) {
  // The lambda reads the target surface's own size, so one Button recipe serves every button size.
  // The 0.5 inset with w−1 and h−1 puts the 1px border on pixel centres: on a 72×28 surface it
  // spans 0.5..71.5 by 0.5..27.5, which keeps it crisp.
  return [=](cairo_t* cr) {
    const double w = cairo_image_surface_get_width(cairo_get_target(cr));
    const double h = cairo_image_surface_get_height(cairo_get_target(cr));
    RoundRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
    Rgba(cr, fill);
    // fill_preserve keeps the rounded path, so the border strokes exactly the outline that was
    // filled.
    cairo_fill_preserve(cr);
    Rgba(cr, border);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
}

// A window background: white with a soft blue wash at the top.
auto Background(double wash_height) {
  return [=](cairo_t* cr) {
    const double w = cairo_image_surface_get_width(cairo_get_target(cr));
    const double h = cairo_image_surface_get_height(cairo_get_target(cr));
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // The vertical gradient runs from a pale blue at y 0 to white at wash_height. Only rows above
    // wash_height get it; the rest keeps the white paint. For bkg_message (464×220, wash 60), that
    // means the top 60 rows.
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, wash_height);
    cairo_pattern_add_color_stop_rgba(p, 0, 0.86, 0.93, 1.0, 1);
    cairo_pattern_add_color_stop_rgba(p, 1, 1, 1, 1, 1);
    cairo_rectangle(cr, 0, 0, w, wash_height);
    cairo_set_source(cr, p);
    cairo_fill(cr);
    cairo_pattern_destroy(p);
    // A light grey 1px frame, placed on pixel centres in the same way as Button's border.
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    Rgba(cr, 0xffe6e6e6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  };
}

// The product mark: a blue rounded square with a white kite.
void Mark(cairo_t* cr, double x, double y, double size) {
  // The corner radius is 22% of the size. For a 16px mark that is 3.52.
  RoundRect(cr, x, y, size, size, size * 0.22);
  Rgba(cr, kBlue);
  cairo_fill(cr);
  // The kite's corners sit at 20% (top), 78% (right), 80% (bottom) and 22% (left) of the size,
  // around the centre c. For the icon (x = y = 2, size 60) they are (32,14), (48.8,32), (32,50)
  // and (15.2,32).
  const double c = size / 2;
  cairo_move_to(cr, x + c, y + size * 0.2);
  cairo_line_to(cr, x + size * 0.78, y + c);
  cairo_line_to(cr, x + c, y + size * 0.8);
  cairo_line_to(cr, x + size * 0.22, y + c);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
}

auto Logo() {
  return [](cairo_t* cr) {
    // Only the width is read, so the surface is taken to be square. The mark is inset 8% on each
    // side: on 104px, x = y = 8.32 and size = 87.36.
    const double w = cairo_image_surface_get_width(cairo_get_target(cr));
    Mark(cr, w * 0.08, w * 0.08, w * 0.84);
  };
}

// path only builds geometry; the returned lambda adds colour, width (1.6 by default), round caps
// and round joins. [=] copies the std::function the reference refers to, so temporary path lambdas
// passed in stay usable after Stroke returns.
auto Stroke(uint32_t color, const std::function<void(cairo_t*)>& path, double width = 1.6) {
  return [=](cairo_t* cr) {
    path(cr);
    Rgba(cr, color);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);
  };
}

// Paints the whole surface one colour, as used for the 614×4 progress strips.
auto Fill(uint32_t color) {
  return [=](cairo_t* cr) {
    Rgba(cr, color);
    cairo_paint(cr);
  };
}

// The circle's centre (6,6) and radius 4 are fixed, so this is meant for the 12×12 surfaces.
auto Dot(uint32_t color) {
  return [=](cairo_t* cr) {
    cairo_arc(cr, 6, 6, 4, 0, 2 * M_PI);
    Rgba(cr, color);
    cairo_fill(cr);
  };
}

// The gradient axis is fixed at 0,0 to 664,355, going from the given hue to white at the
// bottom-right. Three translucent white shapes sit at x 150, 330 and 510, with y 150, 190 and 150.
// Shape 0 gives circles of radius 50, 42 and 34; shape 1 gives 90px rounded squares; shape 2 gives
// triangles; any other value gives diamonds.
auto Carousel(double hue_r, double hue_g, double hue_b, int shape) {
  return [=](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 664, 355);
    cairo_pattern_add_color_stop_rgb(p, 0, hue_r, hue_g, hue_b);
    cairo_pattern_add_color_stop_rgb(p, 1, 1, 1, 1);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    // The translucent white source is set once. It stays in effect for every fill in the loop,
    // because cairo_fill does not change the source.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.55);
    for (int i = 0; i < 3; ++i) {
      const double x = 150 + i * 180;
      const double y = 150 + (i % 2) * 40;
      if (shape == 0) cairo_arc(cr, x, y, 50 - i * 8, 0, 2 * M_PI);
      else if (shape == 1) RoundRect(cr, x - 45, y - 45, 90, 90, 18);
      else if (shape == 2) { cairo_move_to(cr, x, y - 55); cairo_line_to(cr, x + 50, y + 35); cairo_line_to(cr, x - 50, y + 35); cairo_close_path(cr); }
      else { cairo_move_to(cr, x, y - 50); cairo_line_to(cr, x + 50, y); cairo_line_to(cr, x, y + 50); cairo_line_to(cr, x - 50, y); cairo_close_path(cr); }
      // Each shape is filled on its own iteration, and the fill clears the path before the next
      // shape starts.
      cairo_fill(cr);
    }
  };
}

}  // namespace

// Exits 2 on wrong usage, and 1 if any picture could not be written. create_directories throws if
// a folder cannot be made.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path img = root / "img";
  fs::create_directories(img);
  fs::create_directories(root / "icon");
  bool ok = true;
  auto save = [&](const char* name, int w, int h, const std::function<void(cairo_t*)>& draw) {
    // Save runs before "&& ok" is evaluated, so every picture is still attempted after an earlier
    // one fails.
    ok = Save(img / name, w, h, draw) && ok;
  };

  save("app_logo.png", 104, 104, Logo());
  save("sdk_rjf.png", 104, 104, Logo());
  // The arrow on 39×28 is a shaft from (4,14) to (34,14) plus a head through (24,5), (34,14) and
  // (24,23), stroked 3px wide.
  save("arrow.png", 39, 28, Stroke(kBlue, [](cairo_t* cr) {
         cairo_move_to(cr, 4, 14); cairo_line_to(cr, 34, 14);
         cairo_move_to(cr, 24, 5); cairo_line_to(cr, 34, 14); cairo_line_to(cr, 24, 23);
       }, 3));
  save("bkg_custom_install.png", 664, 596, Background(355));
  save("bkg_main.png", 664, 480, Background(355));
  save("bkg_message.png", 464, 220, Background(60));
  save("bkg_sdk_main.png", 606, 412, Background(200));
  save("browse_btn_normal.png", 72, 28, Button(0xffffffff, kBlue, 4));
  save("browse_btn_hover.png", 72, 28, Button(0xffe6f2ff, kBlue, 4));
  save("cancel_btn_normal.png", 112, 40, Button(0xfff2f2f2, kGrey, 6));
  save("cancel_btn_hover.png", 112, 40, Button(0xffe6e6e6, kGrey, 6));
  // Fill and border are the same colour, so these buttons show no separate outline.
  save("confirm_btn_normal.png", 112, 40, Button(kBlue, kBlue, 6));
  save("confirm_btn_hover.png", 112, 40, Button(kBlueDark, kBlueDark, 6));
  save("carousel_0.png", 664, 355, Carousel(0.80, 0.90, 1.00, 0));
  save("carousel_1.png", 664, 355, Carousel(0.82, 0.95, 0.88, 1));
  save("carousel_2.png", 664, 355, Carousel(1.00, 0.90, 0.80, 2));
  save("carousel_3.png", 664, 355, Carousel(0.90, 0.85, 1.00, 3));
  save("carousel_enable_btn.png", 12, 12, Dot(kBlue));
  save("carousel_disable_btn.png", 12, 12, Dot(kGrey));
  // The cross is the two diagonals of the 3..13 square, centred on a 16×16 surface.
  auto cross = [](cairo_t* cr) { cairo_move_to(cr, 3, 3); cairo_line_to(cr, 13, 13); cairo_move_to(cr, 13, 3); cairo_line_to(cr, 3, 13); };
  save("close_btn_normal.png", 16, 16, Stroke(kGreyText, cross));
  save("close_btn_hover.png", 16, 16, Stroke(0xff262626, cross));
  save("custom_install_edit.png", 614, 32, Button(0xfff2f2f2, 0xfff2f2f2, 4));
  auto down = [](cairo_t* cr) { cairo_move_to(cr, 3, 6); cairo_line_to(cr, 8, 11); cairo_line_to(cr, 13, 6); };
  auto up = [](cairo_t* cr) { cairo_move_to(cr, 3, 10); cairo_line_to(cr, 8, 5); cairo_line_to(cr, 13, 10); };
  save("expand_down_btn_normal.png", 16, 16, Stroke(kBlue, down));
  save("expand_down_btn_hover.png", 16, 16, Stroke(kBlueDark, down));
  save("expand_up_btn_normal.png", 16, 16, Stroke(kBlue, up));
  save("expand_up_btn_hover.png", 16, 16, Stroke(kBlueDark, up));
  // An outlined speech bubble: a rounded box with a small tail drawn below it, stroked together in
  // blue.
  save("feedback_icon.png", 17, 17, [](cairo_t* cr) {
    RoundRect(cr, 1.5, 2.5, 14, 10, 3);
    cairo_move_to(cr, 5, 12.5); cairo_line_to(cr, 4, 15.5); cairo_line_to(cr, 9, 12.5);
    Rgba(cr, kBlue);
    cairo_set_line_width(cr, 1.4);
    cairo_stroke(cr);
  });
  // The radial gradient is centred at (156,156). It goes from blue at alpha 0.25 at radius 20 to
  // fully transparent at radius 156, which leaves the corners clear.
  save("icon_background.png", 312, 312, [](cairo_t* cr) {
    cairo_pattern_t* p = cairo_pattern_create_radial(156, 156, 20, 156, 156, 156);
    cairo_pattern_add_color_stop_rgba(p, 0, 0.0, 0.5, 1.0, 0.25);
    cairo_pattern_add_color_stop_rgba(p, 1, 0.0, 0.5, 1.0, 0.0);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
  });
  save("main_app_btn_normal.png", 148, 42, Button(kBlue, kBlue, 8));
  save("main_app_btn_hover.png", 148, 42, Button(kBlueDark, kBlueDark, 8));
  save("main_app_btn_disable.png", 148, 42, Button(0xffebebeb, 0xffebebeb, 8));
  auto dash = [](cairo_t* cr) { cairo_move_to(cr, 3, 8); cairo_line_to(cr, 13, 8); };
  save("minimum_btn_normal.png", 16, 16, Stroke(kGreyText, dash));
  save("minimum_btn_hover.png", 16, 16, Stroke(0xff262626, dash));
  save("normal_opt.png", 16, 16, Button(0xffffffff, 0xffbfbfbf, 3));
  save("select_opt.png", 16, 16, [](cairo_t* cr) {
    // The Button recipe is built and applied at once on this context, and then a white tick is
    // stroked over it.
    Button(kBlue, kBlue, 3)(cr);
    cairo_move_to(cr, 4, 8); cairo_line_to(cr, 7, 11); cairo_line_to(cr, 12, 5);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 1.8);
    cairo_stroke(cr);
  });
  save("process_light.png", 614, 4, Fill(kBlue));
  save("process_normal.png", 614, 4, Fill(0xffe6e6e6));
  save("sdk_cancel_btn_normal.png", 136, 48, Button(0xfff2f2f2, kGrey, 8));
  save("sdk_cancel_btn_hover.png", 136, 48, Button(0xffe6e6e6, kGrey, 8));
  save("sdk_confirm_btn_normal.png", 136, 48, Button(kBlue, kBlue, 8));
  save("sdk_confirm_btn_hover.png", 136, 48, Button(kBlueDark, kBlueDark, 8));
  save("sdk_confirm_btn_disable.png", 136, 48, Button(0xffebebeb, 0xffebebeb, 8));
  save("rjf_title.png", 88, 16, [](cairo_t* cr) {
    Mark(cr, 0, 0, 16);
    // The text starts 4px right of the 16px mark and one pixel above the top edge.
    Text(cr, "澄岚软件坊", 20, -1, 13, 0xff262626, true);
  });
  // The icon goes into icon/, not img/, so it calls Save directly instead of the save helper. It
  // still folds its result into ok in the same way.
  ok = Save(root / "icon" / "kestrim_icon.png", 64, 64, [](cairo_t* cr) { Mark(cr, 2, 2, 60); }) && ok;
  return ok ? 0 : 1;
}
