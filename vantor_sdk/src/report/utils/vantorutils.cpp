/*
 * Checks UTF-8, counts its code points, and converts other text to UTF-8 with iconv from a code
 * page read from the settings. EnsureUtf8 joins these steps: valid text passes unchanged, other
 * text goes through AnsiToUtf8 and is checked again, and a fixed placeholder is the last resort.
 */
#include "vantor_sdk/src/report/utils/vantorutils.h"

#include <errno.h>
#include <iconv.h>

#include <vector>

#include "platform/settings.h"

namespace Vantor::utils {
namespace {

bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

bool Utf8String::IsValid(std::string_view text) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    std::size_t need = 0;
    // These bounds apply to the second byte only; later bytes use the plain 0x80..0xBF range.
    // After an E0 lead the second byte must be A0..BF, so E0 9F 80 fails. After an ED lead it must
    // be 80..9F, so ED A0 80 fails.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead <= 0x7F) {
      need = 0;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + need >= text.size()) return false;  // cut off by the end
    for (std::size_t k = 1; k <= need; ++k) {
      const unsigned char c = byte(i + k);
      if (k == 1 ? (c < lo || c > hi) : !IsContinuation(c)) return false;
    }
    i += need + 1;
  }
  return true;
}

void Utf8String::Assign(std::string_view text) {
  if (!IsValid(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  // Counting by lead byte alone is enough once IsValid has passed: "a\xC3\xA9" steps 1 then 2
  // bytes, giving length 2 for size 3.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if ((lead & 0xF8) == 0xF0) i += 4;
    else if ((lead & 0xF0) == 0xE0) i += 3;
    else if ((lead & 0xE0) == 0xC0) i += 2;
    else i += 1;
    ++count;
  }
  // Both members change only after validation, so a throw above leaves the old value.
  text_.assign(text);
  length_ = count;
}

std::string AnsiToUtf8(std::string_view bytes) {
  const std::string codepage = platform::Setting("ANSI_CODEPAGE", "GBK");
  iconv_t cd = iconv_open("UTF-8", codepage.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  // Allows four output bytes per input byte plus slack. On E2BIG the converted part is still
  // appended, and the loop runs again with the same buffer.
  std::vector<char> buffer(bytes.size() * 4 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer.data(), buffer.size() - o_left);
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A byte the code page cannot read (or a cut sequence) stands for one replacement character.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    // Resets the converter's shift state after the skipped byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  const std::size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

std::string EnsureUtf8(const std::string& text) {
  if (text.empty() || Utf8String::IsValid(text)) return text;
  std::string converted = AnsiToUtf8(text);
  if (!converted.empty() && Utf8String::IsValid(converted)) return converted;
  return "Invalid UTF-8 String";
}

}  // namespace Vantor::utils
