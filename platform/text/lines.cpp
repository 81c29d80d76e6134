/*
 * Trims caller-named characters from both ends of a view, and splits text at '\n' into owned
 * strings, optionally dropping one '\r' per line.
 */
#include "platform/text/lines.h"

namespace platform {

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const std::size_t first = text.find_first_not_of(blanks);
  // An empty text, or one made only of blanks, gives an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> SplitLines(std::string_view text, LineEnd end) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string_view line = text.substr(start, stop - start);
    if (end == LineEnd::kDropCr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    // Stepping past the '\n' means a trailing '\n' adds no empty line: "a\nb\n" gives two lines,
    // "a\n\nb" three.
    start = stop + 1;
  }
  return lines;
}

}  // namespace platform
