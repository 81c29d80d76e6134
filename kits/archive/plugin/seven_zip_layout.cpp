#include "kits/archive/plugin/seven_zip_layout.h"

#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kits/archive/plugin/inner_coder.h"
#include "platform/file/unique_fd.h"

namespace k7z {
namespace {

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, uint64_t offset, void* data, std::size_t size) {
  return offset <= INT64_MAX && platform::ReadAllAt(fd, data, size, static_cast<off_t>(offset));
}

// Property ids of the 7z header.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnPackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnPackSize = 0x0C,
  kNumUnPackStream = 0x0D,
  kEmptyStream = 0x0E,
  kName = 0x11,
  kEncodedHeader = 0x17,
};

constexpr uint64_t kMaxHeader = 64u << 20;
constexpr uint64_t kMaxCount = 1u << 22;
constexpr std::size_t kInBuffer = 256 << 10;

// A bounds-checked cursor over header bytes; any overrun sets `bad`, anything this reader does
// not know sets `unsupported` (and `bad`, to stop).
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;
  bool unsupported = false;

  bool Unsupported() {
    unsupported = bad = true;
    return false;
  }
  uint64_t Left() const { return static_cast<uint64_t>(end - p); }

  uint8_t Byte() {
    if (p >= end) {
      bad = true;
      return 0;
    }
    return *p++;
  }
  uint64_t Number() {
    const uint8_t first = Byte();
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) return value | (static_cast<uint64_t>(first & (mask - 1)) << (8 * i));
      value |= static_cast<uint64_t>(Byte()) << (8 * i);
      mask >>= 1;
    }
    return value;
  }
  // A declared count of items that each take at least `min_bytes` of the bytes left (besides
  // `free_items` that may take none); a count that cannot fit is damage, before any allocation.
  uint64_t Count(uint64_t min_bytes, uint64_t free_items = 0) {
    const uint64_t n = Number();
    if (bad || n > kMaxCount || (n > free_items && n - free_items > Left() / min_bytes)) {
      bad = true;
      return 0;
    }
    return n;
  }
  // A count of bits (a vector of flags) in the bytes left.
  uint64_t BitCount() {
    const uint64_t n = Number();
    if (bad || n > kMaxCount || n > Left() * 8) {
      bad = true;
      return 0;
    }
    return n;
  }
  uint32_t Le32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  void Skip(uint64_t n) {
    if (n > static_cast<uint64_t>(end - p)) {
      bad = true;
      p = end;
    } else {
      p += n;
    }
  }
  std::vector<bool> Bits(uint64_t n) {
    std::vector<bool> bits(n);
    uint8_t byte = 0, mask = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (mask == 0) {
        byte = Byte();
        mask = 0x80;
      }
      bits[i] = (byte & mask) != 0;
      mask >>= 1;
    }
    return bits;
  }
  std::vector<std::optional<uint32_t>> Digests(uint64_t n) {
    const bool all = Byte() != 0;
    const std::vector<bool> defined = all ? std::vector<bool>(n, true) : Bits(n);
    std::vector<std::optional<uint32_t>> out(n);
    for (uint64_t i = 0; i < n && !bad; ++i) {
      if (defined[i]) out[i] = Le32();
    }
    return out;
  }
};

struct RawFolder {
  Folder folder;
  std::vector<uint64_t> out_sizes;  // per coder output, in the header's coder order
  std::vector<Coder> coders;
  std::vector<std::pair<uint64_t, uint64_t>> binds;  // (in index, out index)
  uint64_t packed_in = 0;
  uint64_t packed_streams = 1;
  bool linear = true;  // one chain of one-in, one-out coders
  std::optional<uint32_t> crc;
};

struct StreamsInfo {
  uint64_t pack_pos = 0;
  std::vector<uint64_t> pack_sizes;
  std::vector<RawFolder> folders;
  std::vector<uint64_t> sub_counts;
  std::vector<uint64_t> sub_sizes;
  std::vector<std::optional<uint32_t>> sub_crcs;
};

constexpr uint64_t kMaxCoderStreams = 64;

// Reads a folder whole, whatever its coders, so that the packed streams it takes are known; a
// folder that is not one linear chain over one packed stream (BCJ2 takes four) is marked and
// left to the sequential path once the counts were checked.
bool ReadFolder(Cursor& c, RawFolder& f) {
  const uint64_t coders = c.Count(1);
  if (c.bad || coders == 0) return false;
  if (coders > 4) return c.Unsupported();
  uint64_t total_in = 0, total_out = 0;
  for (uint64_t i = 0; i < coders && !c.bad; ++i) {
    const uint8_t flags = c.Byte();
    if (flags & 0xC0) return c.Unsupported();  // alternative methods or reserved bits
    Coder coder;
    const int id_size = flags & 0x0F;
    if (id_size > 8) return c.Unsupported();
    for (int b = 0; b < id_size; ++b) coder.method = (coder.method << 8) | c.Byte();
    uint64_t in = 1, out = 1;
    if (flags & 0x10) {
      in = c.Number();
      out = c.Number();
    }
    if (c.bad) return false;
    if (in > kMaxCoderStreams || out > kMaxCoderStreams) return c.Unsupported();
    if (in != 1 || out != 1) f.linear = false;
    if (flags & 0x20) {
      const uint64_t n = c.Count(1);
      if (n > 64) return c.Unsupported();
      for (uint64_t b = 0; b < n; ++b) coder.props.push_back(c.Byte());
    }
    f.coders.push_back(std::move(coder));
    total_in += in;
    total_out += out;
  }
  if (total_out == 0) return false;
  for (uint64_t i = 0; i + 1 < total_out && !c.bad; ++i) {
    const uint64_t in = c.Number(), out = c.Number();
    if (in >= total_in || out >= total_out) return false;
    f.binds.emplace_back(in, out);
  }
  if (c.bad || total_in <= f.binds.size()) return false;
  f.packed_streams = total_in - f.binds.size();
  if (f.packed_streams > 1) {
    for (uint64_t i = 0; i < f.packed_streams && !c.bad; ++i) {
      if (c.Number() >= total_in) return false;
    }
    f.linear = false;
    return !c.bad;
  }
  for (uint64_t i = 0; i < total_in; ++i) {
    if (std::none_of(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.first == i; })) f.packed_in = i;
  }
  return !c.bad;
}

// Orders the coders from the one that makes the output to the one that reads the packed bytes.
// Every coder but the last is a filter, which gives as many bytes as it takes: all sizes agree.
bool MakeChain(RawFolder& f) {
  for (uint64_t size : f.out_sizes) {
    if (size != f.out_sizes[0]) return false;
  }
  const std::size_t n = f.coders.size();
  uint64_t out = n;
  for (uint64_t i = 0; i < n; ++i) {
    if (std::none_of(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.second == i; })) out = i;
  }
  if (out == n) return false;
  f.folder.unpack_size = f.out_sizes[out];
  for (std::size_t step = 0; step < n; ++step) {
    f.folder.chain.push_back(f.coders[out]);
    if (out == f.packed_in) return step + 1 == n;
    const auto bind = std::find_if(f.binds.begin(), f.binds.end(), [&](const auto& b) { return b.first == out; });
    if (bind == f.binds.end()) return false;
    out = bind->second;
  }
  return false;
}

// `space` is what the packed streams may occupy: each takes at least one byte of it.
bool ReadStreamsInfo(Cursor& c, StreamsInfo& si, uint64_t space) {
  uint8_t id = c.Byte();
  if (id == kPackInfo) {
    si.pack_pos = c.Number();
    si.pack_sizes.resize(c.Count(1));
    if (si.pack_sizes.size() > space) return false;
    for (id = c.Byte(); id != kEnd && !c.bad; id = c.Byte()) {
      if (id == kSize) {
        for (uint64_t& s : si.pack_sizes) s = c.Number();
      } else if (id == kCrc) {
        c.Digests(si.pack_sizes.size());
      } else {
        return c.Unsupported();
      }
    }
    id = c.Byte();
  }
  if (id == kUnPackInfo) {
    if (c.Byte() != kFolder) return false;
    // A folder takes at least a coder count, a coder and an unpacked size, and a packed stream.
    si.folders.resize(c.Count(3));
    if (c.bad || si.folders.size() > si.pack_sizes.size()) return false;
    if (c.Byte() != 0) return c.Unsupported();  // external
    uint64_t packed = 0;
    bool linear = true;
    for (RawFolder& f : si.folders) {
      if (!ReadFolder(c, f)) return false;
      packed += f.packed_streams;
      linear = linear && f.linear;
    }
    // The folders take the packed streams between them; only then may one be unknown here.
    if (packed != si.pack_sizes.size()) return false;
    if (!linear) return c.Unsupported();
    if (c.Byte() != kCodersUnPackSize) return false;
    for (RawFolder& f : si.folders) {
      f.out_sizes.resize(f.coders.size());
      for (uint64_t& s : f.out_sizes) s = c.Number();
      if (!MakeChain(f)) return false;
    }
    for (id = c.Byte(); id != kEnd && !c.bad; id = c.Byte()) {
      if (id != kCrc) return c.Unsupported();
      const auto crcs = c.Digests(si.folders.size());
      for (std::size_t i = 0; i < si.folders.size(); ++i) si.folders[i].crc = crcs[i];
    }
    id = c.Byte();
  }
  si.sub_counts.assign(si.folders.size(), 1);
  if (id == kSubStreamsInfo) {
    id = c.Byte();
    // Every stream of a folder but its last takes a size of at least one byte.
    uint64_t total = 0, sized = 0;
    if (id == kNumUnPackStream) {
      for (uint64_t& n : si.sub_counts) {
        n = c.Count(1, 1);
        total += n;
        sized += n > 0 ? n - 1 : 0;
        if (c.bad || total > kMaxCount || sized > c.Left()) return false;
      }
      id = c.Byte();
    }
    for (std::size_t f = 0; f < si.folders.size(); ++f) {
      const uint64_t n = si.sub_counts[f];
      if (n == 0) continue;
      uint64_t sum = 0;
      for (uint64_t k = 0; k + 1 < n; ++k) {
        const uint64_t s = id == kSize ? c.Number() : 0;
        if (id != kSize || c.bad) return false;
        sum += s;
        si.sub_sizes.push_back(s);
      }
      if (sum > si.folders[f].folder.unpack_size) return false;
      si.sub_sizes.push_back(si.folders[f].folder.unpack_size - sum);
    }
    if (id == kSize) id = c.Byte();
    // Streams whose CRC the folder gives need none here.
    std::size_t unknown = 0;
    for (std::size_t f = 0; f < si.folders.size(); ++f) {
      if (!(si.sub_counts[f] == 1 && si.folders[f].crc)) unknown += si.sub_counts[f];
    }
    std::vector<std::optional<uint32_t>> listed;
    for (; id != kEnd && !c.bad; id = c.Byte()) {
      if (id != kCrc) return c.Unsupported();
      listed = c.Digests(unknown);
    }
    std::size_t next = 0;
    for (std::size_t f = 0; f < si.folders.size(); ++f) {
      for (uint64_t k = 0; k < si.sub_counts[f]; ++k) {
        if (si.sub_counts[f] == 1 && si.folders[f].crc) {
          si.sub_crcs.push_back(si.folders[f].crc);
        } else {
          si.sub_crcs.push_back(next < listed.size() ? listed[next] : std::nullopt);
          ++next;
        }
      }
    }
    id = c.Byte();
  } else {
    for (const RawFolder& f : si.folders) {
      si.sub_sizes.push_back(f.folder.unpack_size);
      si.sub_crcs.push_back(f.crc);
    }
  }
  return id == kEnd && !c.bad;
}

// Places folders on their packed streams (one each, one after another, each non-empty and
// ending by `limit`) and streams in their folders.
bool Place(const StreamsInfo& si, uint64_t limit, Layout& layout) {
  if (si.folders.size() != si.pack_sizes.size() || limit < 32 || si.pack_pos > limit - 32) return false;
  uint64_t pos = 32 + si.pack_pos;
  uint32_t stream = 0;
  for (std::size_t f = 0; f < si.folders.size(); ++f) {
    Folder folder = si.folders[f].folder;
    folder.pack_offset = pos;
    folder.pack_size = si.pack_sizes[f];
    if (folder.pack_size == 0 || folder.pack_size > limit - pos) return false;
    pos += folder.pack_size;
    folder.first_stream = stream;
    folder.stream_count = static_cast<uint32_t>(si.sub_counts[f]);
    uint64_t offset = 0;
    for (uint32_t k = 0; k < folder.stream_count; ++k, ++stream) {
      if (stream >= si.sub_sizes.size()) return false;
      layout.streams.push_back({static_cast<uint32_t>(f), offset, si.sub_sizes[stream], si.sub_crcs[stream]});
      offset += si.sub_sizes[stream];
    }
    layout.folders.push_back(std::move(folder));
  }
  return true;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The entries' names: UTF-16LE, each ended by a zero, as UTF-8 with a lone surrogate replaced by
// U+FFFD. Empty when they are not `files` names.
std::vector<std::string> ReadNames(const uint8_t* p, const uint8_t* end, uint64_t files) {
  std::vector<std::string> names(1);
  // At most one name per two bytes; a declared count cannot make it bigger.
  names.reserve(std::min<uint64_t>(files, static_cast<uint64_t>(end - p) / 2) + 1);
  for (; end - p >= 2 && names.size() <= files; p += 2) {
    uint32_t unit = p[0] | p[1] << 8;
    if (unit == 0) {
      names.emplace_back();
      continue;
    }
    if (unit >= 0xD800 && unit < 0xDC00 && end - p >= 4) {
      const uint32_t low = p[2] | p[3] << 8;
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        p += 2;
      }
    }
    AppendUtf8(names.back(), unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
  }
  names.pop_back();
  if (names.size() != files || p != end) names.clear();
  return names;
}

bool ReadFilesInfo(Cursor& c, Layout& layout) {
  const uint64_t files = c.Count(1);
  std::vector<bool> empty(files, false);
  for (uint8_t id = c.Byte(); id != kEnd && !c.bad; id = c.Byte()) {
    const uint64_t size = c.Number();
    if (size > static_cast<uint64_t>(c.end - c.p)) return false;
    if (id == kEmptyStream) {
      Cursor bits{c.p, c.p + size};
      empty = bits.Bits(files);
      if (bits.bad) return false;
    } else if (id == kName && size > 0 && *c.p == 0) {
      layout.names = ReadNames(c.p + 1, c.p + size, files);
    }
    c.Skip(size);
  }
  int64_t next = 0;
  for (uint64_t i = 0; i < files; ++i) layout.entry_stream.push_back(empty[i] ? -1 : next++);
  return !c.bad && static_cast<std::size_t>(next) == layout.streams.size();
}

// `limit` is where the packed streams must end; `taken` a stretch of it they must not overlap.
bool ParseHeader(Cursor& c, uint64_t limit, std::pair<uint64_t, uint64_t> taken, Layout& layout) {
  if (c.Byte() != kHeader) return false;
  uint8_t id = c.Byte();
  if (id == kArchiveProperties) {
    for (uint64_t type = c.Number(); type != 0 && !c.bad; type = c.Number()) c.Skip(c.Number());
    id = c.Byte();
  }
  if (id == kMainStreamsInfo) {
    StreamsInfo si;
    if (!ReadStreamsInfo(c, si, limit) || !Place(si, limit, layout)) return false;
    if (!layout.folders.empty()) {
      const uint64_t begin = layout.folders.front().pack_offset;
      const uint64_t end = layout.folders.back().pack_offset + layout.folders.back().pack_size;
      if (begin < taken.second && taken.first < end) return false;
    }
    id = c.Byte();
  }
  if (id == kFilesInfo) {
    if (!ReadFilesInfo(c, layout)) return false;
    id = c.Byte();
  }
  if (id != kEnd && !c.bad) return c.Unsupported();  // additional streams
  return id == kEnd && !c.bad;
}

// A liblzma filter chain for a folder, with the options it points to.
struct Filters {
  lzma_filter list[4];
  lzma_options_lzma lzma{};
  lzma_options_bcj bcj[2]{};
  lzma_options_delta delta[2]{};
  // The last coder is one of libarchive's: liblzma's LZMA2 only frames its output, as stored
  // chunks, for the filters in front.
  bool inner = false;
};

// The liblzma branch filter of a 7z method id; LZMA_VLI_UNKNOWN for none.
lzma_vli BranchFilter(uint64_t method) {
  switch (method) {
    case kMethodX86: return LZMA_FILTER_X86;
    case 0x03030205: return LZMA_FILTER_POWERPC;
    case 0x03030401: return LZMA_FILTER_IA64;
    case 0x03030501: return LZMA_FILTER_ARM;
    case 0x03030701: return LZMA_FILTER_ARMTHUMB;
    case 0x03030805: return LZMA_FILTER_SPARC;
    case kMethodArm64: return LZMA_FILTER_ARM64;
#ifdef LZMA_FILTER_RISCV
    case 0x0B: return LZMA_FILTER_RISCV;
#endif
    default: return LZMA_VLI_UNKNOWN;
  }
}

constexpr uint64_t kMethodDelta = 0x03;

// `out_size` is what the decoder unpacks: the window never needs to exceed it, and an LZMA
// stream (without an end mark of its own) ends there.
bool SetFilters(const Folder& folder, uint64_t out_size, Filters& f) {
  if (folder.chain.empty() || folder.chain.size() > 3) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < folder.chain.size(); ++i) {
    const Coder& coder = folder.chain[i];
    const bool last = i + 1 == folder.chain.size();
    if (!last) {
      const lzma_vli branch = BranchFilter(coder.method);
      if (branch != LZMA_VLI_UNKNOWN && (coder.props.empty() || coder.props.size() == 4)) {
        lzma_options_bcj& bcj = f.bcj[n];
        bcj = {};
        for (std::size_t b = 0; b < coder.props.size(); ++b) bcj.start_offset |= static_cast<uint32_t>(coder.props[b]) << (8 * b);
        f.list[n] = {branch, &bcj};
      } else if (coder.method == kMethodDelta && coder.props.size() == 1) {
        lzma_options_delta& delta = f.delta[n];
        delta = {};
        delta.type = LZMA_DELTA_TYPE_BYTE;
        delta.dist = coder.props[0] + 1u;
        f.list[n] = {LZMA_FILTER_DELTA, &delta};
      } else {
        return false;
      }
      ++n;
      continue;
    }
    uint32_t dict = 0;
    lzma_options_lzma& lzma = f.lzma;
    lzma = {};
    if (coder.method == kMethodLzma2 && coder.props.size() == 1 && coder.props[0] <= 40) {
      const uint8_t b = coder.props[0];
      dict = b == 40 ? 0xFFFFFFFFu : (2u | (b & 1u)) << (b / 2 + 11);
      f.list[n++] = {LZMA_FILTER_LZMA2, &lzma};
    } else if (coder.method == kMethodLzma && coder.props.size() == 5) {
      uint32_t d = coder.props[0];
      if (d >= 9 * 5 * 5) return false;
      lzma.lc = d % 9;
      d /= 9;
      lzma.lp = d % 5;
      lzma.pb = d / 5;
      for (int b = 0; b < 4; ++b) dict |= static_cast<uint32_t>(coder.props[1 + b]) << (8 * b);
      // Knowing its size, the decoder ends there, and the filters before it give their last
      // held-back bytes.
      lzma.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      lzma.ext_size_low = static_cast<uint32_t>(out_size);
      lzma.ext_size_high = static_cast<uint32_t>(out_size >> 32);
      f.list[n++] = {LZMA_FILTER_LZMA1EXT, &lzma};
    } else if (IsInnerCoder(coder.method)) {
      dict = LZMA_DICT_SIZE_MIN;
      f.inner = true;
      f.list[n++] = {LZMA_FILTER_LZMA2, &lzma};
    } else {
      return false;
    }
    lzma.dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(std::min<uint64_t>(dict, out_size), LZMA_DICT_SIZE_MIN,
                                                                0xFFFFFFFFu));
  }
  f.list[n] = {LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

bool IsCopy(const Folder& folder) { return folder.chain.size() == 1 && folder.chain[0].method == kMethodCopy; }

}  // namespace

bool CanDecode(const Folder& folder) {
  Filters f;
  return IsCopy(folder) || SetFilters(folder, folder.unpack_size, f);
}

uint64_t DecoderMemory(const Folder& folder, uint64_t out_size) {
  Filters f;
  if (IsCopy(folder) || !SetFilters(folder, out_size, f)) return 0;
  const uint64_t usage = lzma_raw_decoder_memusage(f.list);
  if (usage == UINT64_MAX) return 0;
  return f.inner ? usage + InnerCoderMemory(folder.chain.back().method, folder.chain.back().props) : usage;
}

struct StretchDecoder::State {
  int fd = -1;
  bool copy = false;
  bool cut = false;
  bool started = false;
  bool ended = false;
  uint64_t pos = 0, end = 0;  // packed bytes still to read
  uint64_t left = 0;          // output bytes still to give
  lzma_stream strm = LZMA_STREAM_INIT;
  std::unique_ptr<uint8_t[]> in{new uint8_t[kInBuffer]};
  uint8_t end_mark = 0;
  std::unique_ptr<InnerDecoder> inner;  // with its output framed as LZMA2 stored chunks
  bool framed_any = false;
  ~State() { lzma_end(&strm); }

  // Frames the next output of the inner decoder as a stored chunk (the first one resetting the
  // dictionary), or the end mark once it is done; false on damage.
  bool RefillFramed() {
    if (ended) return true;
    constexpr std::size_t kChunk = 1 << 16;
    const int64_t n = inner->Read(in.get() + 3, kChunk);
    if (n < 0) return false;
    if (n == 0) {
      ended = true;
      strm.next_in = &end_mark;
      strm.avail_in = 1;
      return true;
    }
    in[0] = framed_any ? 2 : 1;
    in[1] = static_cast<uint8_t>((n - 1) >> 8);
    in[2] = static_cast<uint8_t>(n - 1);
    framed_any = true;
    strm.next_in = in.get();
    strm.avail_in = static_cast<std::size_t>(n) + 3;
    return true;
  }

  // Gives the decoder more packed bytes when it has none; false on a read error.
  bool Refill() {
    if (strm.avail_in != 0) return true;
    if (inner) return RefillFramed();
    if (pos < end) {
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(end - pos, kInBuffer));
      if (!ReadAt(fd, pos, in.get(), n)) return false;
      pos += n;
      strm.next_in = in.get();
      strm.avail_in = n;
    } else if (cut && !ended) {
      ended = true;
      strm.next_in = &end_mark;
      strm.avail_in = 1;
    }
    return true;
  }
};

StretchDecoder::StretchDecoder() : state_(new State) {}
StretchDecoder::~StretchDecoder() { delete state_; }

bool StretchDecoder::Start(int fd, const Folder& folder, uint64_t pack_begin, uint64_t pack_end, uint64_t out_size,
                           bool cut) {
  State& s = *state_;
  s.fd = fd;
  s.pos = pack_begin;
  s.end = pack_end;
  s.left = out_size;
  s.cut = cut;
  s.copy = IsCopy(folder);
  if (s.copy) return pack_end - pack_begin == out_size;
  Filters f;
  if (!SetFilters(folder, out_size, f)) return false;
  if (f.inner) {
    // A stretch of such a folder is always the whole folder.
    s.inner = std::make_unique<InnerDecoder>();
    const Coder& coder = folder.chain.back();
    if (cut || !s.inner->Start(fd, coder.method, coder.props, pack_begin, pack_end, out_size)) return false;
    s.pos = s.end = 0;
  }
  return lzma_raw_decoder(&s.strm, f.list) == LZMA_OK;
}

int64_t StretchDecoder::Read(uint8_t* out, std::size_t size) {
  State& s = *state_;
  size = static_cast<std::size_t>(std::min<uint64_t>(size, s.left));
  if (size == 0) return 0;
  if (s.copy) {
    if (!ReadAt(s.fd, s.pos, out, size)) return -1;
    s.pos += size;
    s.left -= size;
    return static_cast<int64_t>(size);
  }
  s.strm.next_out = out;
  s.strm.avail_out = size;
  while (s.strm.avail_out > 0) {
    if (!s.Refill()) return -1;
    const std::size_t in_before = s.strm.avail_in, out_before = s.strm.avail_out;
    const lzma_ret r = lzma_code(&s.strm, LZMA_RUN);
    if (r != LZMA_OK && r != LZMA_STREAM_END) return -1;
    if (r == LZMA_STREAM_END && s.strm.avail_out > 0) return -1;  // ended short
    if (s.strm.avail_in == in_before && s.strm.avail_out == out_before) return -1;  // no progress
  }
  s.left -= size;
  return static_cast<int64_t>(size);
}

bool StretchDecoder::EndsHere() {
  State& s = *state_;
  if (s.left != 0) return false;
  if (s.copy) return s.pos == s.end;
  uint8_t spare = 0;
  for (;;) {
    if (!s.Refill()) return false;
    s.strm.next_out = &spare;
    s.strm.avail_out = 1;
    const std::size_t in_before = s.strm.avail_in;
    const lzma_ret r = lzma_code(&s.strm, LZMA_RUN);
    if (s.strm.avail_out == 0) return false;  // more output than declared
    if (r == LZMA_STREAM_END) return s.strm.avail_in == 0 && s.pos == s.end;
    if (r != LZMA_OK || s.strm.avail_in == in_before) return false;  // damage, or no end in the bytes
  }
}

std::vector<Stretch> SplitLzma2(int fd, const Folder& folder, uint64_t min_out) {
  const std::vector<Stretch> whole{{folder.pack_offset, folder.pack_offset + folder.pack_size, 0, folder.unpack_size}};
  if (folder.chain.size() != 1 || folder.chain[0].method != kMethodLzma2) return whole;
  std::vector<Stretch> out;
  uint64_t pos = folder.pack_offset, produced = 0;
  const uint64_t end = folder.pack_offset + folder.pack_size;
  // A stretch that starts with a stored chunk needs its first LZMA chunk to bring properties,
  // as a fresh decoder has none; otherwise it stays part of the stretch before.
  bool needs_props = false;
  for (;;) {
    uint8_t h[6] = {};
    const std::size_t avail = static_cast<std::size_t>(std::min<uint64_t>(6, end > pos ? end - pos : 0));
    if (avail == 0 || !ReadAt(fd, pos, h, avail)) return whole;
    const uint8_t control = h[0];
    if (control == 0) break;
    uint64_t header = 3, packed = 0, unpacked = 0;
    if (control == 1 || control == 2) {
      if (avail < 3) return whole;
      unpacked = packed = ((h[1] << 8) | h[2]) + 1u;
    } else if (control >= 0x80) {
      if (avail < 5) return whole;
      unpacked = (((control & 0x1Fu) << 16) | (h[1] << 8) | h[2]) + 1u;
      packed = ((h[3] << 8) | h[4]) + 1u;
      header = control >= 0xC0 ? 6 : 5;
    } else {
      return whole;
    }
    const bool dict_reset = control == 1 || control >= 0xE0;
    if (dict_reset && (out.empty() || out.back().out_size >= min_out)) {
      out.push_back({pos, 0, produced, 0});
      needs_props = control == 1;
    } else if (control >= 0x80 && needs_props) {
      needs_props = false;
      if (control < 0xC0) {
        if (out.size() < 2) return whole;
        out[out.size() - 2].out_size += out.back().out_size;
        out.pop_back();
      }
    }
    if (out.empty()) return whole;
    pos += header + packed;
    produced += unpacked;
    out.back().out_size += unpacked;
  }
  // The end mark must be the folder's last byte; anything else is left to the whole decode.
  if (out.empty() || produced != folder.unpack_size || pos + 1 != end) return whole;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) out[i].pack_end = out[i + 1].pack_begin;
  out.back().pack_end = pos + 1;
  return out;
}

std::optional<std::vector<uint8_t>> DecodeFolderToMemory(int fd, const Folder& folder, uint64_t limit) {
  if (folder.unpack_size > limit) return std::nullopt;
  std::vector<uint8_t> out(folder.unpack_size);
  StretchDecoder decoder;
  if (!decoder.Start(fd, folder, folder.pack_offset, folder.pack_offset + folder.pack_size, folder.unpack_size, false)) {
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const int64_t n = decoder.Read(out.data() + done, out.size() - done);
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  if (!decoder.EndsHere()) return std::nullopt;
  return out;
}

std::optional<Layout> ReadLayout(int fd, uint64_t file_size, LayoutError* why) {
  LayoutError ignored;
  LayoutError& error = why != nullptr ? *why : ignored;
  error = LayoutError::kUnsupported;
  uint8_t start[32];
  if (file_size < 32 || !ReadAt(fd, 0, start, 32) || std::memcmp(start, "7z\xBC\xAF\x27\x1C", 6) != 0) return std::nullopt;
  error = LayoutError::kDamaged;
  if (crc32(0, start + 12, 20) != (start[8] | start[9] << 8 | start[10] << 16 | static_cast<uint32_t>(start[11]) << 24)) {
    return std::nullopt;
  }
  uint64_t offset = 0, size = 0;
  for (int i = 7; i >= 0; --i) {
    offset = (offset << 8) | start[12 + i];
    size = (size << 8) | start[20 + i];
  }
  const uint32_t header_crc = start[28] | start[29] << 8 | start[30] << 16 | static_cast<uint32_t>(start[31]) << 24;
  Layout layout;
  if (size == 0) {
    error = LayoutError::kNone;
    return layout;
  }
  if (offset > file_size - 32 || size > file_size - 32 - offset) return std::nullopt;
  if (size > kMaxHeader) {
    error = LayoutError::kUnsupported;
    return std::nullopt;
  }
  // Packed streams lie between the signature header and the header.
  const uint64_t limit = 32 + offset;
  std::vector<uint8_t> header(size);
  if (!ReadAt(fd, 32 + offset, header.data(), size) || crc32(0, header.data(), static_cast<uInt>(size)) != header_crc) {
    return std::nullopt;
  }
  std::pair<uint64_t, uint64_t> taken{0, 0};
  if (header[0] == kEncodedHeader) {
    Cursor c{header.data() + 1, header.data() + header.size()};
    StreamsInfo si;
    Layout packed;
    if (!ReadStreamsInfo(c, si, limit) || si.folders.size() != 1 || !Place(si, limit, packed)) {
      if (c.unsupported) error = LayoutError::kUnsupported;
      return std::nullopt;
    }
    if (!CanDecode(packed.folders[0]) || packed.folders[0].unpack_size > kMaxHeader) {
      error = LayoutError::kUnsupported;
      return std::nullopt;
    }
    auto decoded = DecodeFolderToMemory(fd, packed.folders[0], kMaxHeader);
    if (!decoded || decoded->empty() ||
        (si.folders[0].crc && crc32(0, decoded->data(), static_cast<uInt>(decoded->size())) != *si.folders[0].crc)) {
      return std::nullopt;
    }
    header = std::move(*decoded);
    taken = {packed.folders[0].pack_offset, packed.folders[0].pack_offset + packed.folders[0].pack_size};
  }
  Cursor c{header.data(), header.data() + header.size()};
  if (!ParseHeader(c, limit, taken, layout)) {
    if (c.unsupported) error = LayoutError::kUnsupported;
    return std::nullopt;
  }
  error = LayoutError::kNone;
  return layout;
}

}  // namespace k7z
