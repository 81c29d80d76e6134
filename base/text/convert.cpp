#include "base/text/convert.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <vector>

#include "platform/settings.h"
#include "platform/text/utf16.h"

namespace base {
namespace {

class Iconv {
 public:
  explicit Iconv(const std::string& to) : cd_(iconv_open(to.c_str(), "UTF-8")) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Converts one character (its UTF-8 bytes); false when the code page lacks it.
bool ConvertOne(iconv_t cd, std::string_view utf8, std::string& out) {
  char buffer[16];
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* dst = buffer;
  std::size_t out_left = sizeof(buffer);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &in, &in_left, &dst, &out_left) == static_cast<std::size_t>(-1) || in_left != 0) return false;
  if (iconv(cd, nullptr, nullptr, &dst, &out_left) == static_cast<std::size_t>(-1)) return false;
  out.append(buffer, dst);
  return true;
}

}  // namespace

std::u16string Utf8ToWide(std::string_view text) { return platform::Utf8ToUtf16(text); }

std::string WideToUtf8(std::u16string_view text) { return platform::Utf16ToUtf8(text); }

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  if (text.empty()) return out;
  // Character by character, so that one the code page lacks becomes "?" and the rest goes on.
  // ANSI code pages are ASCII supersets; an unknown code page setting leaves only ASCII.
  Iconv cd(platform::Setting("ANSI_CODEPAGE", "GBK"));
  const std::string utf8 = platform::Utf16ToUtf8(text);  // well-formed from here on
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (!cd.ok() || !ConvertOne(cd.get(), std::string_view(utf8).substr(i, length), out)) out.push_back('?');
    i += length;
  }
  return out;
}

}  // namespace base
