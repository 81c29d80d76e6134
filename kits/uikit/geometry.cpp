/*
 * Turns skin attribute text into ints, booleans, colours, rectangles and sizes. Every parser trims
 * spaces and tabs and returns nothing, never a partial value, on malformed input. Rectangles and
 * sizes split on commas and send each piece through ParseInt, so the same trimming and bounds
 * apply to every number.
 */
#include "kits/uikit/geometry.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/text/lines.h"

namespace uikit {
namespace {

// Skin attributes trim spaces and tabs only.
constexpr std::string_view kAttributeBlanks = " \t";

// An empty piece fails, so "1,,2" and a trailing comma are rejected. A count other than the one
// asked for also fails: "1,2,3" is no rectangle.
std::optional<std::vector<int>> ParseInts(std::string_view text, std::size_t count) {
  std::vector<int> out;
  while (true) {
    const std::size_t comma = text.find(',');
    auto value = ParseInt(text.substr(0, comma));
    if (!value) return std::nullopt;
    out.push_back(*value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

}  // namespace

constexpr int kMaxAttributeNumber = 1 << 16;

std::optional<int> ParseInt(std::string_view text) {
  text = platform::Trim(text, kAttributeBlanks);
  // from_chars rejects a leading '+', so it is dropped here: " +12 " gives 12, while "12px" fails
  // the end check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // No window measure comes near this; the bound keeps the layout's sums of sizes and paddings
  // inside an int.
  if (value < -kMaxAttributeNumber || value > kMaxAttributeNumber) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  text = platform::Trim(text, kAttributeBlanks);
  // Only these exact lowercase spellings match, so "True" gives nothing.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

std::optional<Color> ParseColor(std::string_view text) {
  text = platform::Trim(text, kAttributeBlanks);
  if (!text.empty() && text.front() == '#') {
    text.remove_prefix(1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Six digits mean opaque: "#336699" becomes 0xff336699.
  if (text.size() == 6) value |= 0xff000000u;
  return value;
}

std::optional<Rect> ParseRect(std::string_view text) {
  auto v = ParseInts(text, 4);
  if (!v) return std::nullopt;
  return Rect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<Size> ParseSize(std::string_view text) {
  auto v = ParseInts(text, 2);
  if (!v) return std::nullopt;
  return Size{(*v)[0], (*v)[1]};
}

}  // namespace uikit
