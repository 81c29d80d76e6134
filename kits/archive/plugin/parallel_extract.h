// Parallel extraction of a 7z archive into a folder. Independent parts of the archive (folders,
// and the runs of an LZMA2 folder between dictionary resets) are unpacked by decoder threads,
// each reading the archive on its own; one writer (the calling thread) creates the folders and
// files and writes the bytes, with a bounded set of buffers between them. Every file's CRC is
// checked before it gets its mode and times.
//
// It only takes archives whose entries it can extract as the sequential libarchive path would:
// every entry a safe name, a regular file or a folder, no folder where a file goes. A file
// already there is replaced whole (a new file renamed over it once complete). Otherwise it
// removes whatever it created and answers kDeclined, and the caller extracts sequentially
// (which then gives the archive's refusal). Damage it finds (a header that contradicts itself, a
// stream that does not end where its size says, a CRC) is kFailed: a file that failed is
// removed, the others stay, and a solid folder goes on past a file whose CRC failed. Files get
// 0644, or 0755 when the archive gives any execute bit; folders it creates get 0755, and a
// folder that exists keeps its mode. The decoders' windows together stay under a budget.
// Called from one thread at a time per destination; it starts and joins its own threads.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace k7z {

// A name is safe when it is relative and none of its components is "..".
bool SafeName(std::string_view name);

// A name fits when it is shorter than PATH_MAX, has at most kMaxDepth components and none longer
// than NAME_MAX.
inline constexpr std::size_t kMaxDepth = 256;
bool NameFits(std::string_view name);

// The mode a file or folder of the archive gets: nobody but the owner may write.
mode_t ExtractedMode(mode_t archive_perm, bool folder);

// What the decoders' windows may take together: kDecoderMemoryBudget, or a quarter of the
// `available` memory when that is less (0 when unknown).
inline constexpr uint64_t kDecoderMemoryBudget = 256u << 20;
constexpr uint64_t DecoderBudget(uint64_t available) {
  return available == 0 ? kDecoderMemoryBudget : std::min(kDecoderMemoryBudget, available / 4);
}

// Whether a decoder whose window takes `memory` may start while the running ones take `in_use`:
// while the sum stays within `budget`, and always when none runs (whatever its window).
constexpr bool MayStartDecoder(uint64_t in_use, uint64_t memory, uint64_t budget) {
  return in_use == 0 || (memory <= budget && in_use <= budget - memory);
}

enum class ParallelResult { kDone, kDeclined, kFailed };

// The archive is the regular file open on `archive_fd`, of `archive_size` bytes, read with
// pread(2) only (never opened by a name). `base` is the resolved destination folder, which exists. On kFailed, `error` says why. When
// the archive is declined after its names could be read, `names` gets them (for names
// libarchive cannot convert).
ParallelResult ExtractInParallel(int archive_fd, uint64_t archive_size, const std::string& base, std::string* error,
                                 std::vector<std::string>* names = nullptr);

}  // namespace k7z
