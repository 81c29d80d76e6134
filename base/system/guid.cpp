/*
 * Builds version 4 GUIDs from OpenSSL random bytes and prints any 16 bytes as the 8-4-4-4-12
 * upper-case text.
 */
#include "base/system/guid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

namespace base {

std::string FormatGuid(const std::array<unsigned char, 16>& b) {
  // The fields are read high byte first: bytes 01 02 03 04 give data1 0x01020304, printed as
  // 01020304.
  const unsigned data1 = (unsigned{b[0]} << 24) | (unsigned{b[1]} << 16) | (unsigned{b[2]} << 8) | b[3];
  const unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  const unsigned data3 = (unsigned{b[6]} << 8) | b[7];
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2,
                     data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string NewGuidString() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
    // These two lines make the third group start with 4 and the fourth with 8, 9, A or B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    bytes.fill(0);
  }
  return FormatGuid(bytes);
}

}  // namespace base
