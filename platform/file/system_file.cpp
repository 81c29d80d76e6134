#include "platform/file/system_file.h"

#include <charconv>

#include "platform/file/user_space.h"

namespace platform {

std::optional<std::string> ReadProcFile(const std::filesystem::path& path, std::size_t max_bytes) {
  return ReadSmallFile(path, max_bytes);
}

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks(" \t\r\n\0", 5);
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ReadAttribute(const std::filesystem::path& path) {
  const auto text = ReadProcFile(path, 4096);
  return text ? std::string(TrimBlanks(*text)) : std::string();
}

std::optional<std::int64_t> ReadAttributeNumber(const std::filesystem::path& path) {
  const std::string text = ReadAttribute(path);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform
