// Reading the machine's own small files: /proc, /sys, the firmware tables, and the fixture
// trees and files that stand in for them in tests (every probe reads through here).
//
// A reader never blocks and never reads without bound: the file is opened O_NONBLOCK without
// following a link in its last component and must be a regular file (procfs and sysfs files
// are; a FIFO, a device or a socket reads as missing), and a file holding more bytes than the
// limit reads as missing. The limit is judged by the bytes actually read, never by the reported
// size: sysfs reports the page size for every attribute, procfs reports 0. Nothing throws; any
// thread may call any of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The whole file, at most max_bytes.
std::optional<std::string> ReadProcFile(const std::filesystem::path& path, std::size_t max_bytes = 64 * 1024);

// One sysfs attribute: the whole file, at most one page (sysfs never gives more).
std::optional<std::string> ReadAttributeBytes(const std::filesystem::path& path);

// The attribute's text without leading and trailing blanks, line ends and NULs; empty when
// unreadable.
std::string ReadAttribute(const std::filesystem::path& path);

// The attribute's text as a whole decimal number (optionally signed); nothing when unreadable
// or not a number.
std::optional<std::int64_t> ReadAttributeNumber(const std::filesystem::path& path);

// `text` without leading and trailing blanks, tabs, line ends and NULs.
std::string_view TrimBlanks(std::string_view text);

// The page size that bounds an attribute: the system's, unless a test set another (0 restores
// the system's).
std::size_t AttributePageSize();
void SetAttributePageSize(std::size_t bytes);

}  // namespace platform
