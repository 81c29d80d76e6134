// Install settings typed from an install text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/install_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ExerciseInstallText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
