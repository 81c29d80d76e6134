// Hands the program's skin archive (resource "ZIPRES" 102) to the window kit, with the
// program's folder as the resource folder.
#pragma once

namespace skin {

// False when the program has no (or an empty or unreadable) skin archive; the kit then has
// no skins.
bool LoadSkinArchive();

}  // namespace skin
