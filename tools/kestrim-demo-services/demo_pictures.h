// The demo's carousel pictures, served by kestrim-demo-services and drawn into the install
// window's pictures (docs/install-window.md) by kestrim-window-pictures.
#pragma once

#include <string>

namespace demo {

// Picture `index` (0 to 3) of the demo carousel as PNG bytes, 664 x 355. The pictures are dark,
// so that they are told apart from the skin's light ones.
std::string CarouselPicture(int index);

}  // namespace demo
