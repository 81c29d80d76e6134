// The store's string data: UTF-16LE with its terminating NUL.
#include "platform/registry/store.h"

namespace platform::registry {

// Text after the first embedded NUL is dropped, so the data ends in exactly one terminator; each
// UTF-16 unit is then written low byte first, as "A" becomes 41 00 00 00.
std::vector<uint8_t> StringData(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  const std::u16string wide = Utf8ToUtf16(text);
  std::vector<uint8_t> data;
  // Two bytes per unit plus two for the terminator: "ab" reserves 6.
  data.reserve((wide.size() + 1) * 2);
  for (char16_t c : wide) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Pairs bytes low byte first; an odd last byte is ignored, and a terminator in the data stays in
// the result as u'\0'.
std::u16string Utf16FromBytes(const std::vector<uint8_t>& data) {
  std::u16string out(data.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  return out;
}

}  // namespace platform::registry
