// PNG files made at run time for tests and the demo services: a picture of one colour.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// The bytes of a width x height PNG filled with `argb`.
std::string SolidPng(int width, int height, uint32_t argb);

}  // namespace testing_support
