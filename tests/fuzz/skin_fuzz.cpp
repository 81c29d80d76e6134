// A skin file parsed into its controls and laid out in its window's size, as a window does
// before it paints (text measured by a stand-in, so no font machinery is needed).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kits/uikit/skin.h"

namespace {

class FixedMeasurer : public uikit::TextMeasurer {
 public:
  uikit::Size MeasureText(std::string_view text, int font, int wrap_width) const override {
    (void)font;
    const int width = static_cast<int>(text.size() > 4096 ? 4096 : text.size()) * 7;
    if (wrap_width > 0 && width > wrap_width) return {wrap_width, (width / wrap_width + 1) * 16};
    return {width, 16};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto skin = uikit::ParseSkin(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!skin || !skin->root) return 0;
  const FixedMeasurer measurer;
  skin->root->SetPos({0, 0, skin->window.size.cx, skin->window.size.cy}, measurer);
  return 0;
}
