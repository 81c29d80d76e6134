#include "base/http/response_text.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>

#include "base/text/convert.h"
#include "platform/settings.h"

namespace base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The ANSI code page is the one base/text uses (KESTRIM_ANSI_CODEPAGE, GBK by default).
std::string AnsiToUtf8(std::string_view in) {
  const std::string codepage = platform::Setting("ANSI_CODEPAGE", "GBK");
  iconv_t cd = iconv_open("UTF-8", codepage.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return WideToUtf8(Utf8ToWide(in));
  std::string out;
  char buffer[4096];
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buffer;
    size_t room = sizeof buffer;
    size_t rc = iconv(cd, &src, &left, &dst, &room);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
      // An invalid or cut sequence: one replacement character, then go on after the byte.
      out += kReplacement;
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::string DecodeResponseText(std::string_view body, std::string_view charset) {
  body = body.substr(0, body.find('\0'));
  if (charset.size() >= 5 && strncasecmp(charset.data(), "utf-8", 5) == 0) return WideToUtf8(Utf8ToWide(body));
  return AnsiToUtf8(body);
}

}  // namespace base
