// Reading the small text files of /proc and /sys (and of fixture trees standing in for them).
//
// Every reader is bounded (a file larger than its limit reads as missing), follows no link in
// the last path component, and never throws; a file that is missing, unreadable or too large
// gives nothing. Safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole file, at most max_bytes.
std::optional<std::string> ReadProcFile(const std::filesystem::path& path, std::size_t max_bytes = 64 * 1024);

// The file's text without leading and trailing blanks and line ends; empty when unreadable.
std::string ReadAttribute(const std::filesystem::path& path);

// The file's text as a whole decimal number (optionally signed); nothing when unreadable or
// not a number.
std::optional<std::int64_t> ReadAttributeNumber(const std::filesystem::path& path);

// `text` without leading and trailing blanks, tabs, line ends and NULs.
std::string_view TrimBlanks(std::string_view text);

}  // namespace platform
