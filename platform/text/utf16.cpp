/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and encoding it in the
 * other form. The decoders never fail: anything ill-formed yields U+FFFD and consumes at least one
 * unit, so each loop always advances.
 */
#include "platform/text/utf16.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// From 0x10000 a code point becomes a surrogate pair: for U+1F600, 0xF600 remains, giving 0xD83D
// and 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// The byte count follows the range: U+00E9 gives C3 A9, and U+20AC gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at text[i] and advances i. An ill-formed sequence yields U+FFFD for
// its longest valid prefix (at least one byte), as the Windows UTF-8 decoder does.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int need;
  char32_t cp;
  // Narrowing this range rejects overlong forms after E0 and F0, surrogates after ED, and values
  // above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  // C0 and C1 start only overlong forms, so they fall to the replacement with F5 to FF and stray
  // continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    // A truncated or broken sequence leaves i on the bad byte, which the next call decodes afresh:
    // E2 82 41 gives U+FFFD, then 'A'.
    if (i >= text.size()) return kReplacement;
    const unsigned char c = byte(i);
    if (k == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return kReplacement;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

// Decodes one code point at text[i] and advances i; an unpaired surrogate yields U+FFFD.
char32_t DecodeUtf16(std::u16string_view text, std::size_t& i) {
  const char16_t unit = text[i++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  // A high surrogate pairs only with a low one right after it; a lone low surrogate, or a high one
  // at the end, yields U+FFFD for one unit.
  if (unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    const char32_t low = text[i++];
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
  }
  return kReplacement;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so this covers the result.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf16(out, DecodeUtf8(text, i));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // One unit yields at most three bytes, and a pair four, so this covers the result.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size();) AppendUtf8(out, DecodeUtf16(text, i));
  return out;
}

}  // namespace platform
