// Whole files as text for tests: read one (empty when it cannot be read) or write one, making
// its folders; the installer's log is read the same way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace testing_support {

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

// How often `what` stands in `text`, overlapping places counted.
std::size_t Count(const std::string& text, const std::string& what);

// The text of "kestrim_install.log" in the product temporary folder ("" when absent).
std::string ReadInstallLog();

}  // namespace testing_support
