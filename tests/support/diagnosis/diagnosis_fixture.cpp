/*
 * Puts the archive plugin where the diagnosis collector expects it, and reads 7z archives back
 * through that same plugin into a name-to-content map.
 */
#include "tests/support/diagnosis/diagnosis_fixture.h"

#include <fstream>
#include <iterator>

#include "kits/archive/bit7z.h"
#include "sysinfo/diagnosis/diagnosis_collector.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;

namespace testing_support {

fs::path PlaceArchivePlugin() {
  const fs::path target = sysinfo::ReleasedArchivePluginPath();
  fs::create_directories(target.parent_path());
  fs::copy_file(LibPath("lib7za.so"), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0644));
  return target;
}

std::map<std::string, std::string> ReadArchive(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  const fs::path out = SandboxRootOfTest() / ("extracted-" + archive.filename().string());
  // An earlier extraction of an archive with the same file name is cleared so its files do not
  // show up as entries.
  fs::remove_all(out);
  bit7z::Bit7zLibrary library(LibPath("lib7za.so").string());
  bit7z::BitExtractor(library).Extract(archive.string(), out.string());
  // Only the top level of the extraction folder is listed; files are read as binary so contents
  // compare byte for byte.
  for (const auto& e : fs::directory_iterator(out)) {
    std::ifstream in(e.path(), std::ios::binary);
    entries[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return entries;
}

}  // namespace testing_support
