// Decoding PNG pictures from memory, and the check a picture from outside (a downloaded app
// icon or carousel picture) passes before the kit shows it: a bounded file size, a real PNG
// (the one format the kit draws) whose size is bounded, so that a hostile file can neither make
// the kit allocate without limit nor fail while a window paints. Any thread.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace uikit {

struct PictureLimits {
  std::size_t max_bytes = 4 * 1024 * 1024;
  int max_side = 2048;  // pixels, each of width and height
};

// A new image surface (the caller destroys it), or null when the bytes are no readable PNG or
// the drawing libraries cannot be used.
cairo_surface_t* DecodePng(std::span<const unsigned char> bytes);

// True when the bytes are at most max_bytes long and a PNG whose header names a width and a
// height of 1 to max_side pixels. Nothing is decoded: a process that draws nothing (the root
// process) checks this much of a download, and the process that draws it checks the rest.
bool IsPngWithinLimits(std::span<const unsigned char> bytes, const PictureLimits& limits = {});

// The same, and the picture decodes completely at the size its header names.
bool IsUsablePicture(std::span<const unsigned char> bytes, const PictureLimits& limits = {});

// The whole file behind `fd`, read from its start, when it passes the check; nothing otherwise.
std::optional<std::vector<unsigned char>> ReadPngWithinLimits(int fd, const PictureLimits& limits = {});
std::optional<std::vector<unsigned char>> ReadUsablePicture(int fd, const PictureLimits& limits = {});

}  // namespace uikit
