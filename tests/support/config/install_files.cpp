#include "tests/support/config/install_files.h"

#include <fstream>
#include <sstream>

#include "base/text/md5.h"
#include "installer/install_trailer.h"
#include "platform/folders.h"

namespace testing_support {

void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json, const std::string& image) {
  const auto trailer = installer::trailer::MakeTrailer(static_cast<uint32_t>(json.size()), base::Md5Hex(json));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << image << json;
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
}

std::string ReadInstallLog() {
  std::ifstream in(platform::ProductTempFolder() / "kestrim_install.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testing_support
