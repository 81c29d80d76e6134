/*
 * Renders a solid-colour image with cairo and encodes it as PNG into a string; Append is the
 * stream sink that adds each chunk cairo writes.
 */
#include "tests/support/uikit/test_png.h"

#include <cairo.h>

namespace testing_support {
namespace {

cairo_status_t Append(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string SolidPng(int width, int height, uint32_t argb) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  // Splits argb into channels scaled to 0..1; for example, 0xFF336699 gives red 51/255 = 0.2,
  // green 0.4, blue 0.6 and alpha 1.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                        ((argb >> 24) & 0xff) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(surface, Append, &bytes);
  cairo_surface_destroy(surface);
  return bytes;
}

}  // namespace testing_support
