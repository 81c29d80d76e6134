#include "tests/support/config/install_files.h"

#include <fstream>

#include "base/text/md5.h"
#include "installer/install_trailer.h"

namespace testing_support {

void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json, const std::string& image) {
  const auto trailer = installer::trailer::MakeTrailer(static_cast<uint32_t>(json.size()), base::Md5Hex(json));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << image << json;
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
}

}  // namespace testing_support
