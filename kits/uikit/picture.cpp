/*
 * Decodes PNG bytes from memory into Cairo image surfaces and checks outside pictures in two
 * stages. The first stage reads only the size and the header; the second decodes the whole picture
 * and compares its size with what the header named. The descriptor readers rewind the file, read
 * it and then run one or both checks.
 */
#include "kits/uikit/picture.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kits/uikit/drawing_libraries.h"
#include "platform/file/unique_fd.h"

namespace uikit {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A cursor over the input bytes for Cairo's stream callback; offset counts the bytes already
// handed over.
struct PngReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t offset = 0;
};

// Cairo asks for exact lengths, so a request past the end is a read error, and a truncated PNG
// fails. offset never exceeds size, so the subtraction cannot wrap.
cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* reader = static_cast<PngReader*>(closure);
  if (reader->size - reader->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// PNG stores integers most significant byte first: bytes 00 00 00 0D give 13.
uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// On failure Cairo returns an error surface rather than null, so its status is checked and that
// surface destroyed.
cairo_surface_t* DecodePng(std::span<const unsigned char> bytes) {
  if (!LoadDrawingLibraries()) return nullptr;
  PngReader reader{bytes.data(), bytes.size()};
  cairo_surface_t* surface = Cairo().cairo_image_surface_create_from_png_stream(ReadPng, &reader);
  if (Cairo().cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    Cairo().cairo_surface_destroy(surface);
    return nullptr;
  }
  return surface;
}

// The 33 bytes are the 8-byte signature plus the 25-byte IHDR chunk (4 for length, 4 for type, 13
// for data, 4 for CRC). Width sits at offset 16 and height at 20.
bool IsPngWithinLimits(std::span<const unsigned char> bytes, const PictureLimits& limits) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height (big-endian).
  if (bytes.size() > limits.max_bytes || bytes.size() < 33) return false;
  if (std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0) return false;
  if (BigEndian32(bytes.data() + 8) != 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) return false;
  const uint32_t width = BigEndian32(bytes.data() + 16);
  const uint32_t height = BigEndian32(bytes.data() + 20);
  const auto side = static_cast<uint32_t>(limits.max_side);
  return width != 0 && height != 0 && width <= side && height <= side;
}

// Runs the header check first, which bounds the decode by max_side; then it compares the decoded
// size with the header's.
bool IsUsablePicture(std::span<const unsigned char> bytes, const PictureLimits& limits) {
  if (!IsPngWithinLimits(bytes, limits)) return false;
  const uint32_t width = BigEndian32(bytes.data() + 16);
  const uint32_t height = BigEndian32(bytes.data() + 20);
  // The header may lie about the rest: only a picture that decodes whole is used.
  cairo_surface_t* surface = DecodePng(bytes);
  if (surface == nullptr) return false;
  const bool same = Cairo().cairo_image_surface_get_width(surface) == static_cast<int>(width) &&
                    Cairo().cairo_image_surface_get_height(surface) == static_cast<int>(height);
  Cairo().cairo_surface_destroy(surface);
  return same;
}

// Rewinds first, so a descriptor that was already read from is read from its start; a failed seek
// gives nothing.
std::optional<std::vector<unsigned char>> ReadPngWithinLimits(int fd, const PictureLimits& limits) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  const std::optional<std::string> text = platform::ReadAll(fd, limits.max_bytes);
  if (!text) return std::nullopt;
  std::vector<unsigned char> bytes(text->begin(), text->end());
  if (!IsPngWithinLimits(bytes, limits)) return std::nullopt;
  return bytes;
}

// The header check runs before the decode.
std::optional<std::vector<unsigned char>> ReadUsablePicture(int fd, const PictureLimits& limits) {
  std::optional<std::vector<unsigned char>> bytes = ReadPngWithinLimits(fd, limits);
  if (!bytes || !IsUsablePicture(*bytes, limits)) return std::nullopt;
  return bytes;
}

}  // namespace uikit
