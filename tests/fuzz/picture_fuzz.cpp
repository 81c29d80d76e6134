// A picture from outside (an app icon, a carousel picture) as the window kit checks it before
// use.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kits/uikit/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)uikit::IsUsablePicture(std::span<const unsigned char>(data, size));
  return 0;
}
