// Draws controls with Cairo and Pango. Texts are always plain text (never Pango markup); an
// image that cannot be found or decoded draws nothing. Images are stretched to their rectangle.
#pragma once

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/uikit/controls.h"
#include "kits/uikit/geometry.h"
#include "kits/uikit/skin.h"

namespace uikit {

// The Pango family list for a skin's family name: the Windows UI font names map to the
// installed CJK fonts.
std::string MapFontFamily(std::string_view family);

// The font of a control: its id in the table, else the default font, else 12 px.
FontDef ResolveFont(const std::vector<FontDef>& fonts, int id);

// The decoded image of a resource name (cached for the process; UI thread only), or null. A
// missing absolute file is looked for again next time.
cairo_surface_t* LoadImage(std::string_view name);
// The pixel size of an image, or nothing when it cannot be loaded.
std::optional<Size> ImageSize(std::string_view name);
// Drops the cached images (after the resources changed).
void ClearImageCache();

class Painter {
 public:
  Painter(cairo_t* cr, const std::vector<FontDef>& fonts);

  void FillColor(const Rect& rect, Color color, Size round = {});
  void StrokeRect(const Rect& rect, Color color, Size round = {});
  // False when the image is missing (and nothing was drawn).
  bool DrawImage(std::string_view name, const Rect& dest);
  void DrawText(std::string_view text, const Rect& rect, int font, Color color, const TextAlign& align);
  void PushClip(const Rect& rect, Size round = {});
  void PopClip();

  cairo_t* cairo() const { return cr_; }

 private:
  cairo_t* cr_;
  const std::vector<FontDef>& fonts_;
};

// Text sizes measured with Pango in the window's fonts (works without a display); empty when the
// drawing libraries cannot be used.
class PangoMeasurer : public TextMeasurer {
 public:
  explicit PangoMeasurer(const std::vector<FontDef>& fonts) : fonts_(fonts) {}
  Size MeasureText(std::string_view text, int font, int wrap_width) const override;

 private:
  const std::vector<FontDef>& fonts_;
};

}  // namespace uikit
