/*
 * Draws filled and outlined rectangles, stretched images and plain text onto a Cairo context
 * through the loaded Cairo, Pango and GObject tables, and measures text without any window. Images
 * pass through one process-wide cache keyed by resource name: LoadImage fills it from LoadResource
 * and DecodePng, DrawImage and ImageSize read it, and ClearImageCache empties it. Each Painter
 * drawing call wraps its work in cairo_save and cairo_restore, so clips, transforms and sources do
 * not carry over to the next call. PushClip is the exception: it leaves a saved state open until
 * the matching PopClip. DrawText and PangoMeasurer build their layouts through the same
 * SetupLayout.
 */
#include "kits/uikit/painter.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "kits/uikit/drawing_libraries.h"
#include "kits/uikit/picture.h"
#include "kits/uikit/resources.h"

namespace uikit {
namespace {

// Lets unique_ptr free a cached surface through the loaded Cairo table; null is skipped because a
// failed decode is stored as a null entry.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const {
    if (s != nullptr) Cairo().cairo_surface_destroy(s);
  }
};

// The static map is built on first use, and std::less<> lets find take a string_view without
// building a std::string. It has no lock, so it belongs to one thread.
std::map<std::string, std::unique_ptr<cairo_surface_t, SurfaceDeleter>, std::less<>>& Cache() {
  static std::map<std::string, std::unique_ptr<cairo_surface_t, SurfaceDeleter>, std::less<>> cache;
  return cache;
}

// Color packs alpha in bits 24 to 31, then red, green and blue, and each byte is scaled to 0..1.
// Example: 0x80FF0000 gives red 1.0, green 0, blue 0 and alpha 128/255, about 0.502.
void SetSource(cairo_t* cr, Color color) {
  Cairo().cairo_set_source_rgba(cr, ((color >> 16) & 0xff) / 255.0, ((color >> 8) & 0xff) / 255.0, (color & 0xff) / 255.0,
                        ((color >> 24) & 0xff) / 255.0);
}

// round is a corner's full size, so half of it is a candidate radius, capped at half the
// rectangle's side; the smaller of the two is used as one circular radius. Example: round 8x12 on
// a 40x6 rectangle gives rx 4, ry 3, radius 3.
void RoundedPath(cairo_t* cr, const Rect& r, Size round) {
  const double rx = std::min(round.cx / 2.0, r.width() / 2.0);
  const double ry = std::min(round.cy / 2.0, r.height() / 2.0);
  const double radius = std::min(rx, ry);
  // No rounding, or a rectangle with no height or width, gives a radius of 0 or less and falls
  // back to a plain rectangle path.
  if (radius <= 0) {
    Cairo().cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    return;
  }
  // A new sub-path keeps the first arc from being joined by a line to any earlier point. The arcs
  // run clockwise from the top-right corner; with y pointing down, -pi/2 is straight up.
  Cairo().cairo_new_sub_path(cr);
  Cairo().cairo_arc(cr, r.right - radius, r.top + radius, radius, -G_PI / 2, 0);
  Cairo().cairo_arc(cr, r.right - radius, r.bottom - radius, radius, 0, G_PI / 2);
  Cairo().cairo_arc(cr, r.left + radius, r.bottom - radius, radius, G_PI / 2, G_PI);
  Cairo().cairo_arc(cr, r.left + radius, r.top + radius, radius, G_PI, 3 * G_PI / 2);
  Cairo().cairo_close_path(cr);
}

// The caller frees the returned description. The size is absolute, in device units scaled by
// PANGO_SCALE, not in points.
PangoFontDescription* NewFontDescription(const FontDef& font) {
  PangoFontDescription* desc = Pango().pango_font_description_new();
  const std::string family = MapFontFamily(font.family);
  Pango().pango_font_description_set_family(desc, family.c_str());
  Pango().pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  Pango().pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  return desc;
}

void SetupLayout(PangoLayout* layout, std::string_view text, const FontDef& font, int width, const TextAlign& align) {
  PangoFontDescription* desc = NewFontDescription(font);
  Pango().pango_layout_set_font_description(layout, desc);
  Pango().pango_font_description_free(desc);
  // Plain text: a skin or service text with "<" or "&" is shown as written.
  Pango().pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  // A width of 0 or less leaves the layout unbounded, with no wrapping and no ellipsis. With a
  // width, wrap breaks at words and falls back to characters inside a word; without wrap, an
  // overlong line is cut with an ellipsis at its end.
  if (width > 0) {
    Pango().pango_layout_set_width(layout, width * PANGO_SCALE);
    if (align.wrap) {
      Pango().pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
      Pango().pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
  }
  switch (align.h) {
    case TextAlign::H::kLeft: Pango().pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
    case TextAlign::H::kCenter: Pango().pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlign::H::kRight: Pango().pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
  }
}

}  // namespace

// An empty family and the two named Windows UI families give the CJK list alone; any other family
// is tried first, with the same list behind it. Example: "Arial" gives "Arial,WenQuanYi Micro
// Hei,Noto Sans CJK SC,sans-serif".
std::string MapFontFamily(std::string_view family) {
  if (family.empty() || family == "微软雅黑" || family == "Microsoft YaHei") {
    return "WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif";
  }
  return std::string(family) + ",WenQuanYi Micro Hei,Noto Sans CJK SC,sans-serif";
}

// A negative id never matches, so it goes straight to the default font. When ids repeat, the first
// match wins; with no default font, a value-initialized FontDef is returned.
FontDef ResolveFont(const std::vector<FontDef>& fonts, int id) {
  for (const FontDef& f : fonts) {
    if (f.id == id && id >= 0) return f;
  }
  for (const FontDef& f : fonts) {
    if (f.is_default) return f;
  }
  return FontDef{};
}

// The returned pointer stays owned by the cache and is valid until ClearImageCache. A relative
// name that is missing or does not decode is stored as null, so later calls skip the lookup.
cairo_surface_t* LoadImage(std::string_view name) {
  auto& cache = Cache();
  auto it = cache.find(name);
  if (it != cache.end()) return it->second.get();
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
  if (auto bytes = LoadResource(name)) {
    surface.reset(DecodePng(*bytes));
  }
  cairo_surface_t* raw = surface.get();
  // A file outside the archive (a downloaded picture) may still arrive: only hits are kept.
  if (raw != nullptr || !std::filesystem::path(name).is_absolute()) cache.emplace(std::string(name), std::move(surface));
  return raw;
}

// Uses the same cache, so a size query also decodes and keeps the image.
std::optional<Size> ImageSize(std::string_view name) {
  cairo_surface_t* s = LoadImage(name);
  if (s == nullptr) return std::nullopt;
  return Size{Cairo().cairo_image_surface_get_width(s), Cairo().cairo_image_surface_get_height(s)};
}

// Destroys every cached surface; all pointers handed out by LoadImage die with them.
void ClearImageCache() { Cache().clear(); }

// Keeps only a reference to fonts, so the vector must outlive the Painter; cr is not owned.
Painter::Painter(cairo_t* cr, const std::vector<FontDef>& fonts) : cr_(cr), fonts_(fonts) {}

void Painter::FillColor(const Rect& rect, Color color, Size round) {
  Cairo().cairo_save(cr_);
  RoundedPath(cr_, rect, round);
  SetSource(cr_, color);
  Cairo().cairo_fill(cr_);
  Cairo().cairo_restore(cr_);
}

// Cairo strokes straddle the path. The half-pixel translate puts the 1-pixel line on pixel
// centres, and pulling right and bottom in by 1 keeps it inside rect. Example: rect 0,0,10,10
// strokes along 0.5 to 9.5 and covers pixels 0 to 9.
void Painter::StrokeRect(const Rect& rect, Color color, Size round) {
  Cairo().cairo_save(cr_);
  const Rect inner{rect.left, rect.top, rect.right, rect.bottom};
  Cairo().cairo_translate(cr_, 0.5, 0.5);
  RoundedPath(cr_, {inner.left, inner.top, inner.right - 1, inner.bottom - 1}, round);
  SetSource(cr_, color);
  Cairo().cairo_set_line_width(cr_, 1);
  Cairo().cairo_stroke(cr_);
  Cairo().cairo_restore(cr_);
}

// Clips to dest, then scales so the image's w by h pixels fill it exactly, without keeping the
// aspect ratio. Example: a 20x10 image in a 40x40 rectangle scales by 2 across and 4 down;
// CAIRO_FILTER_GOOD smooths the scaled pixels.
bool Painter::DrawImage(std::string_view name, const Rect& dest) {
  cairo_surface_t* image = LoadImage(name);
  if (image == nullptr || dest.empty()) return false;
  const int w = Cairo().cairo_image_surface_get_width(image);
  const int h = Cairo().cairo_image_surface_get_height(image);
  if (w <= 0 || h <= 0) return false;
  Cairo().cairo_save(cr_);
  Cairo().cairo_rectangle(cr_, dest.left, dest.top, dest.width(), dest.height());
  Cairo().cairo_clip(cr_);
  Cairo().cairo_translate(cr_, dest.left, dest.top);
  Cairo().cairo_scale(cr_, static_cast<double>(dest.width()) / w, static_cast<double>(dest.height()) / h);
  Cairo().cairo_set_source_surface(cr_, image, 0, 0);
  Cairo().cairo_pattern_set_filter(Cairo().cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  Cairo().cairo_paint(cr_);
  Cairo().cairo_restore(cr_);
  return true;
}

// The clip keeps overflowing text inside rect. Vertical placement uses the layout's pixel height
// with integer division. Example: a rectangle 30 high with text 17 high starts at top plus 6. Text
// taller than rect gets a negative offset and is cut at both ends.
void Painter::DrawText(std::string_view text, const Rect& rect, int font, Color color, const TextAlign& align) {
  if (text.empty() || rect.empty()) return;
  Cairo().cairo_save(cr_);
  Cairo().cairo_rectangle(cr_, rect.left, rect.top, rect.width(), rect.height());
  Cairo().cairo_clip(cr_);
  PangoLayout* layout = PangoCairo().pango_cairo_create_layout(cr_);
  SetupLayout(layout, text, ResolveFont(fonts_, font), rect.width(), align);
  int width = 0;
  int height = 0;
  Pango().pango_layout_get_pixel_size(layout, &width, &height);
  int y = rect.top;
  if (align.v == TextAlign::V::kCenter) y = rect.top + (rect.height() - height) / 2;
  else if (align.v == TextAlign::V::kBottom) y = rect.bottom - height;
  SetSource(cr_, color);
  Cairo().cairo_move_to(cr_, rect.left, y);
  PangoCairo().pango_cairo_show_layout(cr_, layout);
  GObject().g_object_unref(layout);
  Cairo().cairo_restore(cr_);
}

// Opens a cairo_save that stays open; each PushClip needs one PopClip, in nesting order, or later
// drawing stays clipped.
void Painter::PushClip(const Rect& rect, Size round) {
  Cairo().cairo_save(cr_);
  RoundedPath(cr_, rect, round);
  Cairo().cairo_clip(cr_);
}

void Painter::PopClip() { Cairo().cairo_restore(cr_); }

// A throwaway 1x1 image surface gives Pango a Cairo context without any window. It returns 0x0 for
// empty text or when the libraries fail to load; a wrap width of 0 or less measures without
// wrapping.
Size PangoMeasurer::MeasureText(std::string_view text, int font, int wrap_width) const {
  if (text.empty() || !LoadDrawingLibraries()) return {};
  cairo_surface_t* surface = Cairo().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = Cairo().cairo_create(surface);
  PangoLayout* layout = PangoCairo().pango_cairo_create_layout(cr);
  TextAlign align;
  align.wrap = wrap_width > 0;
  SetupLayout(layout, text, ResolveFont(fonts_, font), wrap_width, align);
  int width = 0;
  int height = 0;
  Pango().pango_layout_get_pixel_size(layout, &width, &height);
  GObject().g_object_unref(layout);
  Cairo().cairo_destroy(cr);
  Cairo().cairo_surface_destroy(surface);
  return {width, height};
}

}  // namespace uikit
