// The layout of a 7z archive as far as parallel extraction needs it: where each folder's packed
// bytes lie, which coders unpack them, how the folder's output divides into file streams, and
// the CRC of each stream. Names, modes and times are not read here (the sequential reader
// gives them, but for names it cannot convert). Anything this reader does not know (more than one
// packed stream per folder as BCJ2 has, a coder outside Copy, the LZMA family, PPMd, BZip2,
// Deflate and liblzma's branch filters, encrypted or additional streams)
// makes Read answer kUnsupported, and the caller then extracts the archive sequentially; a
// header that contradicts itself or the file (counts that cannot fit in the bytes left, packed
// streams outside the file or overlapping, sizes a filter cannot give) is kDamaged. Decoders
// check that a stream ends exactly where its declared size does. Plain functions, no shared
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace k7z {

// One coder of a linear chain; the 7z method id and its property bytes.
struct Coder {
  uint64_t method = 0;
  std::vector<uint8_t> props;
};

inline constexpr uint64_t kMethodCopy = 0x00;
inline constexpr uint64_t kMethodLzma2 = 0x21;
inline constexpr uint64_t kMethodLzma = 0x030101;
inline constexpr uint64_t kMethodX86 = 0x03030103;
inline constexpr uint64_t kMethodArm64 = 0x0A;

struct Folder {
  // In encoding order: coders[0] makes the folder's output, the last one reads the packed bytes.
  std::vector<Coder> chain;
  uint64_t pack_offset = 0;  // in the archive file
  uint64_t pack_size = 0;
  uint64_t unpack_size = 0;  // of the folder's output
  uint32_t first_stream = 0;
  uint32_t stream_count = 0;
};

struct Stream {
  uint32_t folder = 0;
  uint64_t offset = 0;  // in the folder's output
  uint64_t size = 0;
  std::optional<uint32_t> crc;
};

struct Layout {
  std::vector<Folder> folders;
  std::vector<Stream> streams;
  // Per archive entry, in order: the index of its stream, or -1 for an entry without data.
  std::vector<int64_t> entry_stream;
  // Per archive entry, its name as UTF-8 (a lone UTF-16 surrogate becomes U+FFFD); empty when
  // the archive has none.
  std::vector<std::string> names;
};

enum class LayoutError { kNone, kUnsupported, kDamaged };

// Reads the layout from an open archive file of `file_size` bytes; nullopt when the archive is
// damaged or uses something listed above, with the reason in `why`.
std::optional<Layout> ReadLayout(int fd, uint64_t file_size, LayoutError* why = nullptr);

// Unpacks a stretch of a folder's output: the whole folder, or for a folder whose only coder is
// LZMA2, a run of chunks that begins with a dictionary reset (see SplitLzma2). One thread.
class StretchDecoder {
 public:
  StretchDecoder();
  ~StretchDecoder();
  StretchDecoder(const StretchDecoder&) = delete;
  StretchDecoder& operator=(const StretchDecoder&) = delete;
  // `pack_begin`/`pack_end` are file offsets; `out_size` the bytes the stretch unpacks to. A
  // stretch `cut` out of an LZMA2 stream (any but the last) is given an end mark after its last
  // chunk.
  bool Start(int fd, const Folder& folder, uint64_t pack_begin, uint64_t pack_end, uint64_t out_size, bool cut);
  // Unpacks up to `size` bytes; the count, 0 once the stretch is complete, -1 on damage.
  int64_t Read(uint8_t* out, std::size_t size);
  // Once all `out_size` bytes were read: whether the packed bytes end exactly there (no more
  // output, the coder's end reached, every packed byte used).
  bool EndsHere();

 private:
  struct State;
  State* state_;
};

// Whether StretchDecoder can unpack the folder: Copy, LZMA, LZMA2, or (through libarchive) PPMd,
// BZip2 or Deflate, all but Copy optionally behind a branch filter (x86, ARM, ARM-Thumb, ARM64,
// PowerPC, IA-64, SPARC) or delta.
bool CanDecode(const Folder& folder);

// The memory a decoder of `out_size` bytes of the folder takes (its window and filters).
uint64_t DecoderMemory(const Folder& folder, uint64_t out_size);

// One independently decodable run of an LZMA2 folder.
struct Stretch {
  uint64_t pack_begin = 0;
  uint64_t pack_end = 0;
  uint64_t out_begin = 0;  // in the folder's output
  uint64_t out_size = 0;
};

// Cuts a folder whose only coder is LZMA2 at its dictionary resets into stretches of at least
// `min_out` bytes; a single stretch when it cannot be cut (or its chunks do not add up).
std::vector<Stretch> SplitLzma2(int fd, const Folder& folder, uint64_t min_out);

// Decodes a whole folder into memory (the packed header); nullopt on any failure or when the
// output is larger than `limit`.
std::optional<std::vector<uint8_t>> DecodeFolderToMemory(int fd, const Folder& folder, uint64_t limit);

// Writing the header's numbers, for archives made around packed bytes: the count of leading one
// bits of the first byte says how many bytes follow, little-endian.
inline void AppendNumber(std::string& out, uint64_t value) {
  int extra = 0;
  while (extra < 8 && value >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
  if (extra == 8) {
    out += static_cast<char>(0xFF);
  } else {
    const uint8_t high = static_cast<uint8_t>(value >> (8 * extra));
    out += static_cast<char>(static_cast<uint8_t>(0xFF00 >> extra) | high);
  }
  for (int i = 0; i < extra; ++i) out += static_cast<char>(value >> (8 * i));
}

// A fixed-size little-endian field of `bytes` bytes.
inline void AppendLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
}

}  // namespace k7z
