/*
 * Writes and parses the 40-byte trailer at the end of the installer file. MakeTrailer fills it
 * from a length and MD5 text. ReadInstallText reads it back from the file's last 40 bytes, checks
 * the magic, the length and the digest in that order, and only then returns the JSON area's text.
 */
#include "installer/install_trailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text/md5.h"
#include "platform/file/unique_fd.h"

namespace installer::trailer {

namespace {

// ASCII-only folding: bytes outside a to z, including non-ASCII ones, pass through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Exactly 32 characters equal to the digest text, without regard to case, then a NUL.
bool Md5Matches(const unsigned char* trailer, const std::string& expected) {
  if (expected.size() != kMd5Length) return false;
  if (trailer[kMd5Offset + kMd5Length] != 0) return false;
  for (std::size_t i = 0; i < kMd5Length; ++i) {
    // Only the trailer's byte is folded, so letters in `expected` must already be upper case to
    // match.
    if (Upper(static_cast<char>(trailer[kMd5Offset + i])) != expected[i]) return false;
  }
  return true;
}

}  // namespace

std::array<unsigned char, kTrailerSize> MakeTrailer(uint32_t json_length, std::string_view md5_hex) {
  // Zero-initialised, which gives the NUL at byte 38 and the reserved byte 39. An MD5 text shorter
  // than 32 leaves zeros, and a longer one is cut at 32.
  std::array<unsigned char, kTrailerSize> t{};
  t[0] = static_cast<unsigned char>(kMagic & 0xff);
  t[1] = static_cast<unsigned char>(kMagic >> 8);
  // Little-endian: a length of 0x0102 gives bytes 2 to 5 as 02 01 00 00.
  for (int i = 0; i < 4; ++i) t[2 + i] = static_cast<unsigned char>(json_length >> (8 * i));
  std::memcpy(t.data() + kMd5Offset, md5_hex.data(), std::min(md5_hex.size(), kMd5Length));
  return t;
}

std::variant<std::string, ReadFailure> ReadInstallText(const std::filesystem::path& path) {
  const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return ReadFailure{"GetFileSizeEx failed."};
  const off_t size = st.st_size;

  unsigned char trailer[kTrailerSize] = {};
  if (size < static_cast<off_t>(kTrailerSize) ||
      !platform::ReadAllAt(file.get(), trailer, kTrailerSize, size - static_cast<off_t>(kTrailerSize))) {
    return ReadFailure{"ReadFile read magic block failed."};
  }
  const uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  uint32_t json_length = 0;
  for (int i = 0; i < 4; ++i) json_length |= static_cast<uint32_t>(trailer[2 + i]) << (8 * i);
  if (magic != kMagic || json_length == 0) return ReadFailure{"compare magic failed."};

  // The length comes from the file itself: check it before allocating.
  const off_t room = size - static_cast<off_t>(kTrailerSize);
  if (static_cast<off_t>(json_length) > room) return ReadFailure{"ReadFile failed."};
  std::vector<unsigned char> area(json_length);
  // The area ends where the trailer starts: with a 1000-byte file and a length of 100, room is 960
  // and bytes 860 to 959 are read.
  if (!platform::ReadAllAt(file.get(), area.data(), area.size(), room - static_cast<off_t>(json_length))) {
    return ReadFailure{"ReadFile failed."};
  }
  if (!Md5Matches(trailer, base::Md5Hex(area.data(), json_length))) return ReadFailure{"install json md5 mismatch"};

  const auto nul = std::find(area.begin(), area.end(), 0);
  return std::string(area.begin(), nul);
}

}  // namespace installer::trailer
