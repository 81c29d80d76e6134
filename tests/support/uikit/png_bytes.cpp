/*
 * Renders into an ARGB32 Cairo image surface with the caller's drawing function and collects the
 * PNG encoding in a string through Cairo's stream callback.
 */
#include "tests/support/uikit/png_bytes.h"

namespace testing_support {

std::string PngOf(int width, int height, const std::function<void(cairo_t*)>& draw) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  draw(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* out, const unsigned char* data, unsigned int length) {
        // Each chunk Cairo writes is appended to the string passed as the closure; returning
        // success lets the encoder go on.
        static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &png);
  cairo_surface_destroy(surface);
  return png;
}

std::string PlainPng(int width, int height, uint32_t argb) {
  return PngOf(width, height, [argb](cairo_t* cr) {
    // Channels are split out of 0xAARRGGBB and scaled to 0..1: 0x80FF0000 paints red at alpha
    // 128/255.
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                          ((argb >> 24) & 0xff) / 255.0);
    cairo_paint(cr);
  });
}

}  // namespace testing_support
