// Parallel extraction of a 7z archive into a folder. Independent parts of the archive (folders,
// and the runs of an LZMA2 folder between dictionary resets) are unpacked by decoder threads,
// each reading the archive on its own; one writer (the calling thread) creates the folders and
// files and writes the bytes, with a bounded set of buffers between them. Every file's CRC is
// checked before it gets its mode and times.
//
// It only takes archives it can extract exactly as the sequential libarchive path would: every
// entry a safe name, a regular file or a folder, nothing already on disk in the way, no damage.
// Otherwise it removes whatever it created and answers kDeclined, and the caller extracts
// sequentially (which then gives the archive's refusal or error). Called from one thread at a
// time per destination; it starts and joins its own threads.
#pragma once

#include <string>
#include <string_view>

namespace k7z {

// A name is safe when it is relative and none of its components is "..".
bool SafeName(std::string_view name);

enum class ParallelResult { kDone, kDeclined };

// `base` is the resolved destination folder, which exists.
ParallelResult ExtractInParallel(const char* archive_path, const std::string& base);

}  // namespace k7z
