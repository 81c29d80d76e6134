// A skin file: the window's attributes, its fonts and its tree of controls. Unknown elements
// and attributes are errors, so that a typo in a skin is found by its test and not on screen.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kits/uikit/controls.h"
#include "kits/uikit/geometry.h"

namespace uikit {

struct FontDef {
  int id = 0;
  std::string family;
  int size = 12;  // pixels
  bool bold = false;
  bool is_default = false;
};

struct WindowAttributes {
  Size size;
  Size max_size;
  Rect caption;  // the band that drags the window: left, top, right inset, height
  bool transparent = false;
  Size round_corner;
  int shadow_size = 0;
  Color shadow_color = 0;
  int shadow_darkness = 0;
  std::vector<FontDef> fonts;
};

struct Skin {
  WindowAttributes window;
  std::unique_ptr<Control> root;
};

// Parses a skin's XML text. On failure returns nothing and says why in `error`.
std::optional<Skin> ParseSkin(std::string_view xml, std::string* error);

}  // namespace uikit
