/*
 * Checks the archive plugin through the bit7z wrappers, with each test working under its own
 * sandbox root. A compress-then-extract round trip must keep file contents and the owner's execute
 * bit. Archives built by Write7z from ArchiveEntry records must be refused, with a nonzero native
 * code, when an entry climbs out of the destination, is absolute, or is a symlink or fifo, and
 * set-id bits must never come back. Extracting from a descriptor must read the file open on it,
 * not whatever its name holds later. A missing library, a non-library file or a corrupt archive
 * must raise BitException.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kits/archive/bit7z.h"
#include "tests/support/install/component_archive.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;

fs::path Root() { return testing_support::SandboxRootOfTest(); }
std::string Plugin() { return testing_support::LibPath("lib7za.so").string(); }

using testing_support::ReadText;

// The temporary stream is destroyed, and so flushed and closed, at the end of its statement, so
// the permissions are set on a file that already holds its text.
void WriteFile(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

using testing_support::ArchiveEntry;
using testing_support::Write7z;

TEST(ArchivePlugin, CompressesAndExtractsKeepingPermissionBits) {
  bit7z::Bit7zLibrary library(Plugin());
  const std::string big(3 * 1024 * 1024, 'k');
  WriteFile(Root() / "src/Setup.exe", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  WriteFile(Root() / "src/data.bin", big);
  const fs::path archive = Root() / "pkg.7z";
  bit7z::BitCompressor(library).Compress({(Root() / "src/Setup.exe").string(), (Root() / "src/data.bin").string()},
                                         archive.string());
  // 3 MiB of one repeated byte must pack to under 31457 bytes, so the data was really compressed
  // and not stored.
  EXPECT_LT(fs::file_size(archive), big.size() / 100);

  const fs::path out = Root() / "out/Kestrim";
  bit7z::BitExtractor(library).Extract(archive.string(), out.string());
  EXPECT_EQ(ReadText(out / "data.bin"), big);
  EXPECT_EQ(ReadText(out / "Setup.exe"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(fs::status(out / "Setup.exe").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(ArchivePlugin, RefusesUnsafeEntriesAndNeverRestoresSetIdBits) {
  bit7z::Bit7zLibrary library(Plugin());
  const bit7z::BitExtractor extractor(library);
  const fs::path out = Root() / "out";
  // Each hostile entry follows a harmless "ok.txt" in the same archive, so a refusal must come
  // even after a good entry has been handled.
  const struct {
    const char* what;
    ArchiveEntry entry;
  } hostile[] = {
      {"parent folder", {"../escaped.txt", "x", 0644, false, ""}},
      {"nested parent", {"a/../../escaped.txt", "x", 0644, false, ""}},
      {"absolute", {(Root() / "escaped.txt").string(), "x", 0644, false, ""}},
      {"symlink", {"link", "", 0777, false, "/etc/passwd"}},
      {"fifo", {"fifo", "", S_IFIFO | 0644, false, ""}},
  };
  for (const auto& c : hostile) {
    const fs::path archive = Root() / "hostile.7z";
    Write7z(archive, {{"ok.txt", "fine", 0644, false, ""}, c.entry});
    try {
      extractor.Extract(archive.string(), out.string());
      ADD_FAILURE() << c.what << " was extracted";
    } catch (const bit7z::BitException& e) {
      EXPECT_NE(e.nativeCode(), 0) << c.what;
    }
    // The absolute case points at Root()/escaped.txt, so this one check covers all three escaping
    // names.
    EXPECT_FALSE(fs::exists(Root() / "escaped.txt")) << c.what;
    EXPECT_FALSE(fs::exists(out / "link")) << c.what;
  }

  const fs::path suid = Root() / "suid.7z";
  Write7z(suid, {{"tool", "run", 04755, false, ""}});
  extractor.Extract(suid.string(), (Root() / "suid").string());
  // Mask 07000 holds setuid, setgid and sticky. From 04755 the setuid bit must be gone while owner
  // execute (0100) stays.
  const mode_t mode = static_cast<mode_t>(fs::status(Root() / "suid/tool").permissions());
  EXPECT_EQ(mode & 07000, 0u);
  EXPECT_EQ(mode & 0100, 0100u);
}

// What is extracted is the file open on the descriptor, whatever its name holds by then, and
// the descriptor is the caller's as it was: its offset unmoved, still open. Only a regular file
// is taken.
TEST(ArchivePlugin, ExtractsTheArchiveOnTheDescriptorNotTheOneUnderItsName) {
  bit7z::Bit7zLibrary library(Plugin());
  const bit7z::BitExtractor extractor(library);
  const fs::path archive = Root() / "Kestrim.7z";
  Write7z(archive, {{"Setup.exe", "checked", 0755, false, ""}});
  const int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The offset is moved away from zero so the test can show that extraction neither relies on the
  // caller's offset nor leaves it moved.
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  Write7z(Root() / "other.7z", {{"Setup.exe", "swapped in", 0755, false, ""}});
  // The rename replaces the name, but fd still refers to the first file, whose entry says
  // "checked".
  fs::rename(Root() / "other.7z", archive);

  extractor.Extract(fd, (Root() / "out").string());
  EXPECT_EQ(ReadText(Root() / "out/Setup.exe"), "checked");
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
  // Twice from the same descriptor: the same bytes again.
  extractor.Extract(fd, (Root() / "again").string());
  EXPECT_EQ(ReadText(Root() / "again/Setup.exe"), "checked");
  close(fd);

  int pipe_fds[2];
  // A pipe is not a regular file, so Extract must throw EINVAL before anything is written.
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  try {
    extractor.Extract(pipe_fds[0], (Root() / "from-pipe").string());
    ADD_FAILURE() << "a pipe was taken as an archive";
  } catch (const bit7z::BitException& e) {
    EXPECT_EQ(e.nativeCode(), EINVAL) << e.what();
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_FALSE(fs::exists(Root() / "from-pipe/Setup.exe"));
}

TEST(ArchivePlugin, FailuresCarryANativeCodeAndAMessage) {
  EXPECT_THROW(bit7z::Bit7zLibrary((Root() / "missing.dll").string()), bit7z::BitException);
  WriteFile(Root() / "not-a-library.dll", "MZ");
  EXPECT_THROW(bit7z::Bit7zLibrary((Root() / "not-a-library.dll").string()), bit7z::BitException);

  bit7z::Bit7zLibrary library(Plugin());
  // Six leading bytes and 100 filler bytes. Extraction must throw with a nonzero code and a
  // non-empty message.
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
