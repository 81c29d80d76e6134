// Whole files as text for tests: read one (empty when it cannot be read) or write one, making
// its folders; the installer's log is read the same way.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

// The text of "kestrim_install.log" in the product temporary folder ("" when absent).
std::string ReadInstallLog();

}  // namespace testing_support
