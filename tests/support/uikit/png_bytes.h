// PNG pictures made in memory with Cairo: test pictures and the demo services' carousel.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testing_support {

// A width x height picture drawn by `draw`, encoded as PNG.
std::string PngOf(int width, int height, const std::function<void(cairo_t*)>& draw);

// A picture of one colour (0xAARRGGBB).
std::string PlainPng(int width, int height, uint32_t argb);

}  // namespace testing_support
