// The downloader's index ("<target>.index"): the URL, size and validator of a download and its
// slices with their done bytes, as JSON text.
//
// The transfer reads and writes the file; this unit only turns text into checked slices and
// slices into text, so that the reading of an index (a file another run left, possibly damaged)
// can be tested and fuzzed on its own, without a server or a part file. Pure functions, any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teemo {

struct Slice {
  int64_t begin = 0;
  int64_t length = -1;  // -1: to the end of an unsized body
  int64_t done = 0;
  bool complete() const { return length >= 0 && done >= length; }
};

// What an index must name to describe a download: its URL, its size and its validator as
// ValidatorText gives it. The key only views its texts: they must outlive it.
struct IndexKey {
  std::string_view url;
  int64_t size = 0;
  std::string_view validator_text;
};

// The validator as it goes into the index: hex of the header's bytes, since a server may send
// bytes that are not UTF-8 and the index must always be writable.
std::string ValidatorText(std::string_view bytes);

// The slices of an index text when it describes the download `key` names and its numbers hold:
// exact integers, each slice starts where the one before it ended, none is empty or runs past
// the size, its done count lies within it, and together they cover the size. Nothing for any
// other text (bad JSON, too deep, another download, a failed check).
std::optional<std::vector<Slice>> ParseSliceIndex(std::string_view text, const IndexKey& key);

// Re-splitting for a connection whose slice has finished: it takes over half of what the
// unfinished slice with the most bytes left still lacks.
//
// The unfinished slice with the most bytes left among those `eligible` accepts (by position);
// nothing when there is none.
std::optional<std::size_t> MostLeft(const std::vector<Slice>& slices,
                                    const std::function<bool(std::size_t)>& eligible);
// Slice i keeps the first half of its bytes left and a new slice right after it gets the second
// half, so the slices still follow each other and cover the same bytes. Returns the new slice's
// position (slices from there on move up by one), or nothing when that half would be smaller
// than min_size (then a new connection costs more than it saves).
std::optional<std::size_t> SplitInHalf(std::vector<Slice>& slices, std::size_t i, int64_t min_size);

// The index text of the slices (compact JSON; invalid UTF-8 in the URL is replaced).
std::string SliceIndexText(const IndexKey& key, const std::vector<Slice>& slices);

}  // namespace teemo
