// Component archives for the install-stage tests: 7z files written with libarchive (so that a
// test can also make hostile ones), 7z files written byte by byte (so that a test can make one
// whose header lies), and a "Setup.exe" script that records its arguments.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  std::string name;
  std::string data;
  mode_t perm = 0644;  // with a file type (S_IFIFO, ...) ORed in: an entry of that type
  bool folder = false;
  std::string symlink;  // a link entry to this target
};

void Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// A 7z archive as its header declares it, every field the test's to set (and to get wrong).
struct Raw7z {
  struct Coder {
    uint64_t method = 0;
    std::string props;
  };
  // One chain of coders (the one that gives the output first) over one packed stream.
  struct Folder {
    std::vector<Coder> coders;
    std::string packed;
    std::vector<uint64_t> unpack_sizes;  // per coder, in the order above
    std::vector<uint64_t> stream_sizes;  // the files' streams in the output, in order
    std::vector<std::optional<uint32_t>> crcs;  // per stream
  };
  struct File {
    std::u16string name;
    bool has_stream = true;
    bool folder = false;
    std::optional<uint32_t> attributes;  // Windows attributes, with the mode in the high half
  };
  std::vector<Folder> folders;
  std::vector<File> files;
  uint64_t pack_pos = 0;  // where the packed streams begin, after the signature header
  // Declared counts instead of the real ones: of streams in the first folder, of folders.
  std::optional<uint64_t> declared_streams;
  std::optional<uint64_t> declared_folders;
};

inline constexpr uint64_t k7zCopy = 0x00, k7zLzma2 = 0x21, k7zX86 = 0x03030103, k7zArm64 = 0x0A,
                          k7zDeflate = 0x040108;

std::string Raw7zBytes(const Raw7z& archive);
void WriteRaw7z(const std::filesystem::path& path, const Raw7z& archive);

// `data` as LZMA2 stored chunks and the end mark.
std::string Lzma2Stored(const std::string& data);
uint32_t Crc32(const std::string& data);

// A folder of one coder (LZMA2 over stored chunks, or Copy) holding `streams` in order with
// their true sizes and CRCs; `filter` (a branch filter's method) goes in front when not 0.
Raw7z::Folder SolidFolder(const std::vector<std::string>& streams, uint64_t method = k7zLzma2, uint64_t filter = 0);

// Minimal ELF programs (one loadable segment of branch-heavy code) that 7zz packs behind its
// branch filters: for AArch64 (its ARM64 filter, chosen by itself) and for x86-64.
std::string Arm64Elf();
std::string X86_64Elf();

// "Setup.exe": writes each argument as "[arg]" on its own line to `record`, then exits with
// `exit_code`.
ArchiveEntry SetupScript(const std::filesystem::path& record, int exit_code);

// The key files of the client component: "KestrimLauncher.exe", "Uninstall.exe" and
// "resources/icon/apk.ico".
std::vector<ArchiveEntry> ClientKeyFiles();

// The lines a SetupScript recorded: its arguments in order.
std::vector<std::string> RecordedArguments(const std::filesystem::path& record);

}  // namespace testing_support
