/*
 * Writes bytes as hex by indexing a sixteen-digit table with each nibble; the string_view overload
 * views its chars as unsigned bytes and reuses the span overload.
 */
#include "platform/text/hex.h"

namespace platform {

std::string BytesToHex(std::span<const unsigned char> bytes, HexCase letters) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    // 0xA5 writes 'A' and then '5'.
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0F]);
  }
  return out;
}

std::string BytesToHex(std::string_view bytes, HexCase letters) {
  return BytesToHex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), letters);
}

}  // namespace platform
