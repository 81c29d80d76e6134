/*
 * Reads and writes whole files in binary mode so that bytes pass unchanged; a file that cannot be
 * opened reads as an empty string.
 */
#include "tests/support/text_file.h"

#include <fstream>
#include <sstream>

#include "platform/folders.h"

namespace testing_support {

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Searching again one past each hit counts overlaps: "aa" in "aaa" gives 2, and an empty `what`
  // matches at every position, giving the text's size plus one.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadInstallLog() { return ReadText(platform::ProductTempFolder() / "kestrim_install.log"); }

}  // namespace testing_support
