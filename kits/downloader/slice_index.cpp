/*
 * Reads and writes the download index as JSON. ParseSliceIndex accepts a text only when its url,
 * size and validator equal the key and its rows tile the bytes from 0 to the size exactly;
 * SliceIndexText writes the same four fields. MostLeft picks the unfinished slice with the most
 * bytes left, and SplitInHalf hands half of that remainder to a new slice inserted after it.
 */
#include "kits/downloader/slice_index.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kits/jsonio/bounded_parse.h"
#include "kits/jsonio/json_number.h"
#include "platform/text/hex.h"

namespace teemo {
namespace {

// Numbers of the index: exact integers only; anything else makes the index invalid.
constexpr jsonio::NumberPolicy kIndexNumber{jsonio::Fractions::kRefuse, jsonio::Overflow::kRefuse,
                                            jsonio::Booleans::kRefuse};

std::optional<int64_t> IndexNumber(const nlohmann::json& value) {
  const auto read = jsonio::ReadInteger<int64_t>(value, kIndexNumber);
  // A fraction, a boolean or a number outside int64_t reads as no number, so the check that uses
  // it fails.
  if (!read.ok()) return std::nullopt;
  return read.value;
}

}  // namespace

std::string ValidatorText(std::string_view bytes) { return platform::BytesToHex(bytes, platform::HexCase::kLower); }

std::optional<std::vector<Slice>> ParseSliceIndex(std::string_view text, const IndexKey& key) {
  const nlohmann::json index = jsonio::ParseBoundedOrDiscarded(text);
  if (!index.is_object()) return std::nullopt;
  const auto url = index.find("url");
  const auto size = index.find("size");
  const auto validator = index.find("validator");
  const auto rows = index.find("slices");
  if (url == index.end() || size == index.end() || validator == index.end() || rows == index.end()) {
    return std::nullopt;
  }
  // IndexNumber(*size) != key.size also refuses a size that is not an exact integer, since an
  // empty optional never equals a number.
  if (!url->is_string() || url->get_ref<const std::string&>() != key.url || IndexNumber(*size) != key.size ||
      !validator->is_string() || validator->get_ref<const std::string&>() != key.validator_text ||
      !rows->is_array()) {
    return std::nullopt;
  }
  std::vector<Slice> slices;
  int64_t at = 0;  // never above the size, so no sum below can overflow
  for (const auto& row : *rows) {
    if (!row.is_array() || row.size() != 3) return std::nullopt;
    const std::optional<int64_t> begin = IndexNumber(row[0]), length = IndexNumber(row[1]), done = IndexNumber(row[2]);
    if (!begin || !length || !done) return std::nullopt;
    // The test length > size - at cannot overflow, unlike begin + length > size; with size 100 and
    // at 60, a length of 41 is refused.
    if (*begin != at || *length <= 0 || *length > key.size - at || *done < 0 || *done > *length) return std::nullopt;
    at += *length;
    slices.push_back({*begin, *length, *done});
  }
  if (at != key.size) return std::nullopt;
  return slices;
}

std::optional<std::size_t> MostLeft(const std::vector<Slice>& slices,
                                    const std::function<bool(std::size_t)>& eligible) {
  std::optional<std::size_t> most;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const Slice& s = slices[i];
    if (s.length < 0 || s.complete() || !eligible(i)) continue;
    // Ties keep the earlier slice, since only a strictly larger remainder replaces it.
    if (!most || s.length - s.done > slices[*most].length - slices[*most].done) most = i;
  }
  return most;
}

std::optional<std::size_t> SplitInHalf(std::vector<Slice>& slices, std::size_t i, int64_t min_size) {
  if (i >= slices.size() || slices[i].length < 0) return std::nullopt;
  Slice& donor = slices[i];
  // Example: length 100 with 20 done leaves 80, so handed is 40; the donor shrinks to 60 with 40
  // still to do, and the new slice takes the last 40 bytes with none done.
  const int64_t handed = (donor.length - donor.done) / 2;
  if (handed < std::max<int64_t>(1, min_size)) return std::nullopt;
  donor.length -= handed;
  const Slice taken{donor.begin + donor.length, handed, 0};
  slices.insert(slices.begin() + static_cast<std::ptrdiff_t>(i) + 1, taken);
  return i + 1;
}

std::string SliceIndexText(const IndexKey& key, const std::vector<Slice>& slices) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Slice& s : slices) rows.push_back({s.begin, s.length, s.done});
  const nlohmann::json index = {{"url", key.url}, {"size", key.size}, {"validator", key.validator_text}, {"slices", rows}};
  return index.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace teemo
