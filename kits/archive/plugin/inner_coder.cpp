/*
 * Decodes a PPMd, BZip2 or Deflate packed stream by handing libarchive a small 7z archive that
 * exists only in memory. That archive is a made-up signature header, then the real packed bytes
 * read from the caller's descriptor, then a made-up header naming one entry. Start builds the
 * header and the signature that checks it, registers State's callbacks and reads the entry's
 * header. Read then pulls decoded bytes until out_size have come. State holds the position in that
 * archive, shared by the three callbacks, and the libarchive reader, which is freed with it.
 */
#include "kits/archive/plugin/inner_coder.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kits/archive/plugin/seven_zip_layout.h"
#include "platform/file/unique_fd.h"

namespace k7z {
namespace {

constexpr std::size_t kReadBuffer = 256 << 10;
constexpr uint64_t kSignatureSize = 32;

uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The header of an archive of one entry "x" whose one folder is the coder over the packed
// stream that follows the signature header.
std::string Header(uint64_t method, const std::vector<uint8_t>& props, uint64_t pack_size, uint64_t out_size) {
  std::string h = "\x01\x04\x06";  // header, main streams, pack info
  AppendNumber(h, 0);  // right after the signature header
  AppendNumber(h, 1);
  h += '\x09';
  AppendNumber(h, pack_size);
  h += std::string("\x00\x07\x0B", 3);  // end; unpack info, folders
  AppendNumber(h, 1);
  h += '\x00';  // not external
  AppendNumber(h, 1);  // one coder
  int id = 1;
  while (id < 8 && (method >> (8 * id)) != 0) ++id;
  h += static_cast<char>(id | (props.empty() ? 0 : 0x20));
  // Method bytes go most significant first: 0x040202 is written as 04, 02, 02.
  for (int b = id - 1; b >= 0; --b) h += static_cast<char>(method >> (8 * b));
  if (!props.empty()) {
    AppendNumber(h, props.size());
    h.append(props.begin(), props.end());
  }
  h += '\x0C';
  AppendNumber(h, out_size);
  h += std::string("\x00\x08\x0D", 3);  // end; one stream in the folder
  AppendNumber(h, 1);
  h += std::string("\x00\x00\x05", 3);  // end of streams; files
  AppendNumber(h, 1);
  h += '\x11';  // names: not external, "x"
  AppendNumber(h, 5);
  h += std::string("\x00x\x00\x00\x00", 5);
  h += std::string("\x00\x00", 2);
  return h;
}

}  // namespace

bool IsInnerCoder(uint64_t method) {
  return method == kMethodPpmd || method == kMethodBzip2 || method == kMethodDeflate;
}

uint64_t InnerCoderMemory(uint64_t method, const std::vector<uint8_t>& props) {
  // Bytes 1 to 4 of PPMd's five property bytes are read as a little-endian size, and 1 MiB is
  // added to it. PPMd with any other property length takes the 1 MiB default.
  if (method == kMethodPpmd && props.size() == 5) {
    uint64_t size = 0;
    for (int b = 0; b < 4; ++b) size |= static_cast<uint64_t>(props[1 + b]) << (8 * b);
    return size + (1 << 20);
  }
  return method == kMethodBzip2 ? 8 << 20 : 1 << 20;
}

struct InnerDecoder::State {
  int fd = -1;
  uint64_t pack_begin = 0, pack_size = 0;
  std::string signature, header;
  uint64_t pos = 0;  // in the archive as libarchive sees it
  uint64_t left = 0;
  std::unique_ptr<uint8_t[]> buffer{new uint8_t[kReadBuffer]};
  std::unique_ptr<archive, decltype(&archive_read_free)> reader{nullptr, archive_read_free};

  // The archive is the 32-byte signature, the packed bytes, then the header, in that order;
  // ReadCallback maps positions to them the same way.
  uint64_t Size() const { return kSignatureSize + pack_size + header.size(); }

  static la_ssize_t ReadCallback(archive*, void* client, const void** out) {
    State& s = *static_cast<State*>(client);
    *out = s.buffer.get();
    // Each call serves from one part only, so a read never crosses a boundary: at pos 10 it
    // returns the 22 signature bytes left.
    if (s.pos >= s.Size()) return 0;
    std::size_t n = 0;
    if (s.pos < kSignatureSize) {
      n = static_cast<std::size_t>(kSignatureSize - s.pos);
      std::memcpy(s.buffer.get(), s.signature.data() + s.pos, n);
    } else if (s.pos < kSignatureSize + s.pack_size) {
      const uint64_t at = s.pos - kSignatureSize;
      n = static_cast<std::size_t>(std::min<uint64_t>(kReadBuffer, s.pack_size - at));
      // An offset that an off_t cannot hold fails the read, as a read error does.
      if (s.pack_begin + at > INT64_MAX || !platform::ReadAllAt(s.fd, s.buffer.get(), n, static_cast<off_t>(s.pack_begin + at))) {
        return ARCHIVE_FATAL;
      }
    } else {
      const uint64_t at = s.pos - kSignatureSize - s.pack_size;
      n = static_cast<std::size_t>(std::min<uint64_t>(kReadBuffer, s.header.size() - at));
      std::memcpy(s.buffer.get(), s.header.data() + at, n);
    }
    s.pos += n;
    return static_cast<la_ssize_t>(n);
  }

  static la_int64_t SeekCallback(archive*, void* client, la_int64_t offset, int whence) {
    State& s = *static_cast<State*>(client);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(s.pos) : static_cast<int64_t>(s.Size());
    const int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    // A target past the end is clamped to Size() rather than refused.
    s.pos = std::min<uint64_t>(static_cast<uint64_t>(target), s.Size());
    return static_cast<la_int64_t>(s.pos);
  }

  static la_int64_t SkipCallback(archive*, void* client, la_int64_t request) {
    State& s = *static_cast<State*>(client);
    if (request <= 0) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(request), s.Size() - s.pos);
    s.pos += n;
    return static_cast<la_int64_t>(n);
  }
};

InnerDecoder::InnerDecoder() : state_(new State) {}
InnerDecoder::~InnerDecoder() { delete state_; }

bool InnerDecoder::Start(int fd, uint64_t method, const std::vector<uint8_t>& props, uint64_t pack_begin,
                         uint64_t pack_end, uint64_t out_size) {
  State& s = *state_;
  // pack_end below pack_begin would wrap pack_size, so it is refused first.
  if (!IsInnerCoder(method) || pack_end < pack_begin) return false;
  s.fd = fd;
  s.pack_begin = pack_begin;
  s.pack_size = pack_end - pack_begin;
  s.left = out_size;
  s.header = Header(method, props, s.pack_size, out_size);
  std::string tail;
  AppendLittleEndian(tail, s.pack_size, 8);
  AppendLittleEndian(tail, s.header.size(), 8);
  // The header follows the packed bytes, so the packed size stands in the tail as the header's
  // offset, followed by its size and CRC.
  AppendLittleEndian(tail, Crc(s.header), 4);
  s.signature = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
  // The signature's CRC covers the finished tail, so it can only be computed after all three
  // fields are appended.
  AppendLittleEndian(s.signature, Crc(tail), 4);
  s.signature += tail;
  s.reader.reset(archive_read_new());
  archive* a = s.reader.get();
  if (a == nullptr || archive_read_support_format_7zip(a) != ARCHIVE_OK) return false;
  archive_read_set_read_callback(a, &State::ReadCallback);
  archive_read_set_seek_callback(a, &State::SeekCallback);
  archive_read_set_skip_callback(a, &State::SkipCallback);
  archive_read_set_callback_data(a, &s);
  archive_entry* entry = nullptr;
  // The entry's declared size must equal out_size, so a header that libarchive reads differently
  // is refused before any data.
  return archive_read_open1(a) == ARCHIVE_OK && archive_read_next_header(a, &entry) == ARCHIVE_OK &&
         archive_entry_size(entry) == static_cast<la_int64_t>(out_size);
}

int64_t InnerDecoder::Read(uint8_t* out, std::size_t size) {
  State& s = *state_;
  // Clamping to left stops exactly at out_size, and 0 then means complete.
  size = static_cast<std::size_t>(std::min<uint64_t>(size, s.left));
  if (size == 0) return 0;
  const la_ssize_t n = archive_read_data(s.reader.get(), out, size);
  // Zero or an error before out_size bytes came, or more than was asked, counts as damage.
  if (n <= 0 || static_cast<std::size_t>(n) > size) return -1;
  s.left -= static_cast<uint64_t>(n);
  return n;
}

}  // namespace k7z
