// A 7z archive's layout as parallel extraction reads it, then every folder it would decode, cut
// at its dictionary resets where it can be, then the whole parallel extraction (entry listing,
// name matching, folder and file creation) into a scratch folder: no archive may crash the
// reader, the decoders or the writer, nor make them take memory or time out of proportion.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kits/archive/plugin/parallel_extract.h"
#include "kits/archive/plugin/seven_zip_layout.h"

namespace {

constexpr uint64_t kOutputCap = 1 << 20;

void DecodeStretches(int fd, const k7z::Folder& folder) {
  const std::vector<k7z::Stretch> stretches = k7z::SplitLzma2(fd, folder, 1);
  for (std::size_t i = 0; i < stretches.size(); ++i) {
    const k7z::Stretch& s = stretches[i];
    k7z::StretchDecoder decoder;
    if (!decoder.Start(fd, folder, s.pack_begin, s.pack_end, s.out_size, i + 1 < stretches.size())) continue;
    std::vector<uint8_t> out(64 * 1024);
    uint64_t total = 0;
    int64_t n = 0;
    while (total < kOutputCap && (n = decoder.Read(out.data(), out.size())) > 0) total += static_cast<uint64_t>(n);
    if (n == 0) decoder.EndsHere();
  }
}

// A scratch destination below TMPDIR, emptied after every input.
const std::filesystem::path& Destination() {
  static const std::filesystem::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/seven_zip_out.XXXXXX";
    return std::filesystem::path(mkdtemp(pattern.data()) ? pattern : "/tmp");
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const auto layout = k7z::ReadLayout(fd, size);
  if (layout) {
    uint64_t unpacked = 0;
    for (const k7z::Folder& folder : layout->folders) {
      if (!k7z::CanDecode(folder)) continue;
      k7z::DecodeFolderToMemory(fd, folder, kOutputCap);
      if (folder.chain.size() == 1 && folder.chain[0].method == k7z::kMethodLzma2) DecodeStretches(fd, folder);
      unpacked += folder.unpack_size;
    }
    // What the writer would write stays small (the decoders stop at damage anyway).
    if (unpacked > (64u << 20)) return 0;
  }
  std::string error;
  k7z::ExtractInParallel(fd, size, Destination().string(), &error);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Destination(), ec)) std::filesystem::remove_all(entry.path(), ec);
  return 0;
}
