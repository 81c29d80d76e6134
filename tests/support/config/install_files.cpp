#include "tests/support/config/install_files.h"

#include <fstream>

#include "base/paths/product_paths.h"
#include "base/text/md5.h"
#include "installer/db/oem_table.h"
#include "installer/install_trailer.h"
#include "tests/support/sandbox.h"

namespace testing_support {

void WriteInstallerWithTrailer(const std::filesystem::path& path, const std::string& json, const std::string& image) {
  const auto trailer = installer::trailer::MakeTrailer(static_cast<uint32_t>(json.size()), base::Md5Hex(json));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << image << json;
  out.write(reinterpret_cast<const char*>(trailer.data()), static_cast<std::streamsize>(trailer.size()));
}

std::vector<std::string> NothingToDownload(uint64_t channel) {
  // The named folder holds an archive of its own, which is not the run's: a run never uses it.
  const std::filesystem::path downloads = SandboxRootOfTest() / "downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "Kestrim.7z") << "archive";
  data::ClientUpdateInfo cached;
  cached.version = "1.0.0.0";
  base::ProductPaths::Instance().Init("Kestrim");
  oem::OemTable().SetClientUpdateInfo(channel, cached);
  // The cached list serves a calling product's runs.
  return {"--install-action=1", "--force-channel=" + std::to_string(channel), "--sdk-product=demo",
          "--download-directory=" + downloads.string()};
}

}  // namespace testing_support
