// A sealed memory file: code this process holds in memory of its own, loaded or started from its
// descriptor. No other process can name it by a path, and once it is filled its seals (no write,
// shrink or grow, and no seal removed) keep its bytes as written for as long as anyone maps or
// runs it: whoever may read it cannot change it. The descriptor is close-on-exec, so a program
// started from it holds nothing of it once it runs.
//
// Any thread; each call makes a file of its own.
#pragma once

#include <cstddef>

#include "platform/file/unique_fd.h"

namespace platform {

// A sealed memory file holding `size` bytes from `data`; `name` is what /proc shows
// ("/memfd:<name>"). An empty descriptor with errno set when it cannot be made.
UniqueFd SealedMemoryFile(const char* name, const void* data, std::size_t size);

// A sealed memory copy of the whole regular file open at `source` (from its start, whatever its
// offset), copied in the kernel. An empty descriptor with errno set when it cannot be made, or
// when the file changed its size during the copy (EIO).
UniqueFd SealedMemoryCopy(const char* name, int source);

}  // namespace platform
