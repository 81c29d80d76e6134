/*
 * Draws one carousel picture with cairo and returns it as PNG bytes in a string: an index-tinted
 * gradient, index+1 translucent circles and two lines of white text.
 */
#include "tools/kestrim-demo-services/demo_pictures.h"

#include <cairo.h>

#include <cmath>

namespace demo {

std::string CarouselPicture(int index) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 664, 355);
  cairo_t* cr = cairo_create(surface);
  {
    cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 664, 355);
    // The index shifts the tint: for index 3 the green at the first stop is 0.44 and the blue at
    // the last stop is 0.22.
    cairo_pattern_add_color_stop_rgb(p, 0, 0.04, 0.20 + 0.08 * index, 0.36);
    cairo_pattern_add_color_stop_rgb(p, 1, 0.10, 0.45, 0.40 - 0.06 * index);
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.18);
    // Draws index+1 circles, each stepping left, down and smaller; index 3 gives radii 70, 60, 50
    // and 40.
    for (int i = 0; i <= index; ++i) {
      cairo_arc(cr, 520 - i * 60, 120 + i * 30, 70 - i * 10, 0, 2 * M_PI);
      cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 34);
    cairo_move_to(cr, 48, 250);
    cairo_show_text(cr, "Kestrim");
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, 48, 285);
    cairo_show_text(cr, ("demo picture " + std::to_string(index + 1) + " of 4").c_str());
  }
  cairo_destroy(cr);
  std::string png;
  // The lambda captures nothing, so it converts to cairo's write-function pointer; the string
  // reaches it through the closure pointer, and each chunk is appended in order.
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

}  // namespace demo
