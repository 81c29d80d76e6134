// The coders of a 7z folder that liblzma lacks (PPMd, BZip2, Deflate), decoded by libarchive:
// their packed stream is served to it as the only folder of a small archive made around it. The
// branch filters in front of such a coder are then applied by liblzma (libarchive 3.6 lacks some,
// ARM64 among them). One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace k7z {

inline constexpr uint64_t kMethodPpmd = 0x030401;
inline constexpr uint64_t kMethodBzip2 = 0x040202;
inline constexpr uint64_t kMethodDeflate = 0x040108;

// Whether `method` is one of the coders above.
bool IsInnerCoder(uint64_t method);

// The memory such a decoder takes, from its method and properties.
uint64_t InnerCoderMemory(uint64_t method, const std::vector<uint8_t>& props);

class InnerDecoder {
 public:
  InnerDecoder();
  ~InnerDecoder();
  InnerDecoder(const InnerDecoder&) = delete;
  InnerDecoder& operator=(const InnerDecoder&) = delete;
  // The coder `method` with `props` over the packed bytes [pack_begin, pack_end) of `fd`, which
  // unpack to `out_size` bytes.
  bool Start(int fd, uint64_t method, const std::vector<uint8_t>& props, uint64_t pack_begin, uint64_t pack_end,
             uint64_t out_size);
  // Unpacks up to `size` bytes; the count, 0 once all `out_size` bytes came, -1 on damage.
  int64_t Read(uint8_t* out, std::size_t size);

 private:
  struct State;
  State* state_;
};

}  // namespace k7z
