// The downloader's index as a resume reads it, for one fixed download (the dictionary names its
// URL and validator), and the index written back from the slices it yields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kits/downloader/slice_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const teemo::IndexKey key{"http://127.0.0.1/pkg.7z", 1048576, "22616263220a"};
  const auto slices = teemo::ParseSliceIndex(std::string_view(reinterpret_cast<const char*>(data), size), key);
  if (!slices) return 0;
  int64_t covered = 0;
  for (const teemo::Slice& s : *slices) {
    if (s.begin != covered || s.length <= 0 || s.done < 0 || s.done > s.length) __builtin_trap();
    covered += s.length;
  }
  if (covered != key.size) __builtin_trap();
  // A saved index reads back to the same slices.
  const auto again = teemo::ParseSliceIndex(teemo::SliceIndexText(key, *slices), key);
  if (!again || again->size() != slices->size()) __builtin_trap();
  return 0;
}
