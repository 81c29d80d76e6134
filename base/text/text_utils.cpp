#include "base/text/text_utils.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace base {

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (delimiter.empty()) return {text};
  size_t start = 0;
  for (size_t pos; (pos = text.find(delimiter, start)) != std::string::npos; start = pos + delimiter.size()) {
    pieces.push_back(text.substr(start, pos - start));
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string ReplaceAll(std::string text, const std::string& search, const std::string& replacement) {
  if (search.empty()) return text;
  for (size_t pos = 0; (pos = text.find(search, pos)) != std::string::npos; pos += replacement.size()) {
    text.replace(pos, search.size(), replacement);
  }
  return text;
}

namespace {

// Read the way strtoull does in base 10: leading blanks and a sign allowed, digits up to the
// first other character; no digits or out of range gives no number.
std::optional<uint64_t> VersionPart(const std::string& part) {
  if (part.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(part.c_str(), &end, 10);
  if (end == part.c_str() || errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(value);
}

}  // namespace

int CompareVersion(const std::string& a, const std::string& b) {
  const auto pa = SplitString(a, ".");
  const auto pb = SplitString(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    const auto x = VersionPart(pa[i]);
    const auto y = VersionPart(pb[i]);
    if (x == y) continue;
    return x > y ? 1 : -1;  // an absent part orders before every number
  }
  return 0;
}

}  // namespace base
