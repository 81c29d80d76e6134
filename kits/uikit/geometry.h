// Plain geometry and colour values of the window kit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace uikit {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

struct Size {
  int cx = 0;
  int cy = 0;
  bool operator==(const Size&) const = default;
};

// 0xAARRGGBB.
using Color = uint32_t;

// Skin colour spellings: "#AARRGGBB", "0xAARRGGBB", "AARRGGBB", and the six-digit forms
// "#RRGGBB" (opaque). Nothing for anything else.
std::optional<Color> ParseColor(std::string_view text);

// "l,t,r,b" (four integers, spaces allowed); nothing when it is not four integers.
std::optional<Rect> ParseRect(std::string_view text);

// "cx,cy".
std::optional<Size> ParseSize(std::string_view text);

// A whole number within ±65536 (no window measure is larger).
std::optional<int> ParseInt(std::string_view text);

// "true"/"false" (also "1"/"0").
std::optional<bool> ParseBool(std::string_view text);

}  // namespace uikit
