// Whole files as text for tests: read one (empty when it cannot be read) or write one, making
// its folders.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);

}  // namespace testing_support
