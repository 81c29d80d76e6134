/*
 * Reads procfs and sysfs files into strings, bounded by the bytes actually read. The attribute
 * readers build on ReadProcFile with AttributePageSize as the bound, then trim the text and, for
 * numbers, parse it whole. The page size is one process-wide atomic a test may override.
 */
#include "platform/file/system_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "platform/file/unique_fd.h"
#include "platform/file/user_space.h"

namespace platform {
namespace {

// 0 means no override, and AttributePageSize asks sysconf on each call.
std::atomic<std::size_t> g_page_size{0};

}  // namespace

std::optional<std::string> ReadProcFile(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opened as a regular file without blocking (user_space.h); the size sysfs and procfs report
  // says nothing, so only the bytes read count.
  const UniqueFd file = OpenUserSpaceFile(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  return ReadAll(file.get(), max_bytes);
}

std::size_t AttributePageSize() {
  const std::size_t chosen = g_page_size.load(std::memory_order_relaxed);
  if (chosen != 0) return chosen;
  const long page = ::sysconf(_SC_PAGESIZE);
  // A failed sysconf falls back to 4096 bytes.
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

void SetAttributePageSize(std::size_t bytes) { g_page_size.store(bytes, std::memory_order_relaxed); }

std::optional<std::string> ReadAttributeBytes(const std::filesystem::path& path) {
  return ReadProcFile(path, AttributePageSize());
}

std::string_view TrimBlanks(std::string_view text) {
  // The explicit length 5 keeps the NUL in the set; a plain literal would stop before it.
  constexpr std::string_view kBlanks(" \t\r\n\0", 5);
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string ReadAttribute(const std::filesystem::path& path) {
  const auto text = ReadAttributeBytes(path);
  return text ? std::string(TrimBlanks(*text)) : std::string();
}

std::optional<std::int64_t> ReadAttributeNumber(const std::filesystem::path& path) {
  const std::string text = ReadAttribute(path);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12abc" stops at 'a' and is refused; a value past the int64 range sets an error and is refused
  // too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace platform
