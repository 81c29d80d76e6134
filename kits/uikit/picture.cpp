#include "kits/uikit/picture.h"

#include <cairo.h>

#include <array>
#include <cstring>

namespace uikit {
namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Reader {
  std::span<const unsigned char> bytes;
  std::size_t offset = 0;
};

cairo_status_t Read(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<Reader*>(closure);
  if (reader->bytes.size() - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->bytes.data() + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool IsUsablePicture(std::span<const unsigned char> bytes, const PictureLimits& limits) {
  // Signature, then the first chunk, which must be IHDR: length 13, width and height.
  if (bytes.size() > limits.max_bytes || bytes.size() < 8 + 8 + 13 + 4) return false;
  if (std::memcmp(bytes.data(), kPngSignature.data(), kPngSignature.size()) != 0) return false;
  if (BigEndian32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
  const uint32_t width = BigEndian32(bytes.data() + 16);
  const uint32_t height = BigEndian32(bytes.data() + 20);
  if (width == 0 || height == 0 || width > static_cast<uint32_t>(limits.max_width) ||
      height > static_cast<uint32_t>(limits.max_height)) {
    return false;
  }
  Reader reader{bytes};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(Read, &reader);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

bool AdoptPicture(const std::string& name, Bytes bytes, const PictureLimits& limits) {
  if (name.empty() || !IsUsablePicture(bytes, limits)) return false;
  detail::KeepPicture(name, std::move(bytes));
  return true;
}

}  // namespace uikit
