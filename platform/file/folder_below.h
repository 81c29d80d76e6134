// Whether one held folder is another or lies below it, for a run that must not fill a folder
// its own steps empty or replace: a folder named to it may be one of them, or lie in one,
// reached another way (a link root resolved, a bind mount).
//
// "The same folder" is the same folder of the same file system: device and inode, whichever
// mount shows it (a bind mount shows a folder under a second mount id, with the same device
// and inode). "Below" is below in that file system: the walk goes up from the folder by ".."
// and compares every folder on the way; where it reaches the root of the mount it is on, the
// mount table says which folder of the file system that root is (a bind mount of a folder
// below `above` shows it there, though ".." from it leads elsewhere), and the walk counts it
// below `above` when it is `above`'s folder or one below it in the same file system. Nothing is
// opened but ".." with O_PATH: every folder on the way up was a step of the walk down to the
// folder, judged then (trusted_file_system.h). Nothing here throws; any thread.
#pragma once

namespace platform {

// True when the folder `fd` is the folder `above` or lies below it, as said above. False when
// either cannot be read.
bool SameOrBelow(int fd, int above);

}  // namespace platform
