/*
 * Percent-encodes bytes: unreserved ASCII letters, digits and "-._~" are copied as they are, and
 * every other byte becomes "%" plus two upper-case hex digits.
 */
#include "base/text/url.h"

namespace base {
std::string UrlEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // At most three output characters per input byte, so one reservation is enough.
  out.reserve(bytes.size() * 3);
  for (const char ch : bytes) {
    // The cast keeps bytes above 0x7F non-negative, so both nibble lookups stay within 0..15. For
    // example, 0xE9 gives "%E9".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace base
