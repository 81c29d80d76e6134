// Removing folder trees without following links. Every step is relative to a descriptor of the
// folder above it and sub-folders are opened with O_NOFOLLOW, so a link planted anywhere in the
// tree is removed as a link and the walk never leaves the tree. Any thread; no shared state.
#pragma once

namespace platform {

// Removes everything inside the open folder `dir`; the descriptor is consumed. Returns the
// first error number, 0 when everything went.
int RemoveFolderContents(int dir);

// Removes the entry `name` of the open folder `parent`: a file or link is unlinked, a folder is
// emptied and removed. 0 when it is gone (also when it was missing), else an error number.
int RemoveEntryAt(int parent, const char* name);

}  // namespace platform
