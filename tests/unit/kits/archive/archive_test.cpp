#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kits/archive/bit7z.h"
#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;

fs::path Root() { return testing_support::SandboxRootOfTest(); }
std::string Plugin() { return testing_support::LibPath("lib7za.so").string(); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Writes a 7z archive with raw libarchive entries, so that tests can make hostile archives.
struct RawEntry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string link;
};
void WriteRaw7z(const fs::path& path, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const RawEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (!e.link.empty()) archive_entry_set_symlink(entry, e.link.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(ArchivePlugin, CompressesAndExtractsKeepingPermissionBits) {
  bit7z::Bit7zLibrary library(Plugin());
  const std::string big(3 * 1024 * 1024, 'k');
  WriteFile(Root() / "src/Setup.exe", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  WriteFile(Root() / "src/data.bin", big);
  const fs::path archive = Root() / "pkg.7z";
  bit7z::BitCompressor(library).Compress({(Root() / "src/Setup.exe").string(), (Root() / "src/data.bin").string()},
                                         archive.string());
  EXPECT_LT(fs::file_size(archive), big.size() / 100);

  const fs::path out = Root() / "out/Kestrim";
  bit7z::BitExtractor(library).Extract(archive.string(), out.string());
  EXPECT_EQ(ReadFile(out / "data.bin"), big);
  EXPECT_EQ(ReadFile(out / "Setup.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::status(out / "Setup.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(ArchivePlugin, RefusesUnsafeEntriesAndNeverRestoresSetIdBits) {
  bit7z::Bit7zLibrary library(Plugin());
  const bit7z::BitExtractor extractor(library);
  const fs::path out = Root() / "out";
  const struct {
    const char* what;
    RawEntry entry;
  } hostile[] = {
      {"parent folder", {"../escaped.txt", AE_IFREG, 0644, "x", ""}},
      {"nested parent", {"a/../../escaped.txt", AE_IFREG, 0644, "x", ""}},
      {"absolute", {(Root() / "escaped.txt").string(), AE_IFREG, 0644, "x", ""}},
      {"symlink", {"link", AE_IFLNK, 0777, "", "/etc/passwd"}},
      {"fifo", {"fifo", AE_IFIFO, 0644, "", ""}},
  };
  for (const auto& c : hostile) {
    const fs::path archive = Root() / "hostile.7z";
    WriteRaw7z(archive, {{"ok.txt", AE_IFREG, 0644, "fine", ""}, c.entry});
    try {
      extractor.Extract(archive.string(), out.string());
      ADD_FAILURE() << c.what << " was extracted";
    } catch (const bit7z::BitException& e) {
      EXPECT_NE(e.nativeCode(), 0) << c.what;
    }
    EXPECT_FALSE(fs::exists(Root() / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(out / "link")) << c.what;
  }

  const fs::path suid = Root() / "suid.7z";
  WriteRaw7z(suid, {{"tool", AE_IFREG, 04755, "run", ""}});
  extractor.Extract(suid.string(), (Root() / "suid").string());
  const mode_t mode = static_cast<mode_t>(fs::status(Root() / "suid/tool").permissions());
  EXPECT_EQ(mode & 07000, 0u);
  EXPECT_EQ(mode & 0100, 0100u);
}

TEST(ArchivePlugin, FailuresCarryANativeCodeAndAMessage) {
  EXPECT_THROW(bit7z::Bit7zLibrary((Root() / "missing.dll").string()), bit7z::BitException);
  WriteFile(Root() / "not-a-library.dll", "MZ");
  EXPECT_THROW(bit7z::Bit7zLibrary((Root() / "not-a-library.dll").string()), bit7z::BitException);

  bit7z::Bit7zLibrary library(Plugin());
  WriteFile(Root() / "corrupt.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(100, '\x01'));
  try {
    bit7z::BitExtractor(library).Extract((Root() / "corrupt.7z").string(), (Root() / "out").string());
    ADD_FAILURE() << "a corrupt archive was extracted";
  } catch (const bit7z::BitException& e) {
    EXPECT_NE(e.nativeCode(), 0);
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
