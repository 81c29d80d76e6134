/*
 * Unit tests for the text helpers: UTF-8 and UTF-16 conversion, conversion to a code page chosen
 * by an environment variable, percent-encoding, URL scheme checks, and MD5 of strings, files,
 * descriptors and chunk callbacks. They also cover strict Base64 and XXTEA encryption wrapped in
 * Base64. The tests are independent, except that the code-page test sets and clears a process-wide
 * variable.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/text/base64.h"
#include "base/text/convert.h"
#include "base/text/md5.h"
#include "base/text/url.h"
#include "base/text/xxtea.h"
#include "platform/text/hex.h"
#include "platform/text/url_scheme.h"
#include "tests/support/sandbox.h"

namespace {

using namespace std::string_literals;

TEST(TextConvert, Utf8AndWideRoundTrip) {
  const std::string text = "Kestrim 澄岚软件坊 \xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // with a pair of flags
  const std::u16string wide = base::Utf8ToWide(text);
  // Each flag character lies outside the BMP, so it becomes a surrogate pair in the u16string.
  EXPECT_EQ(wide, u"Kestrim 澄岚软件坊 \U0001F1E8\U0001F1F3");
  EXPECT_EQ(base::WideToUtf8(wide), text);
  EXPECT_EQ(base::Utf8ToWide(""), u"");
  EXPECT_EQ(base::WideToUtf8(u""), "");
  EXPECT_EQ(base::Utf8ToWide("a\0b"s), u"a\0b"s);  // the length counts, not a NUL
}

TEST(TextConvert, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"\xFF", u"\uFFFD"},
      {"a\xE4\xB8", u"a\uFFFD"},           // cut three-byte sequence: one replacement
      {"\xC0\x80", u"\uFFFD\uFFFD"},        // overlong NUL
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xE4\xB8x", u"\uFFFDx"},
  };
  // Each case shows how many U+FFFD characters a malformed run yields. A cut sequence gives one,
  // while an overlong form or an encoded surrogate gives one per byte.
  for (const auto& c : cases) EXPECT_EQ(base::Utf8ToWide(c.utf8), c.wide) << c.utf8;
  // An unpaired surrogate is written as EF BF BD, the UTF-8 form of U+FFFD, and the characters
  // around it survive.
  EXPECT_EQ(base::WideToUtf8(u"a\xD800z"s), "a\xEF\xBF\xBDz");
  EXPECT_EQ(base::WideToUtf8(u"\xDC00"s), "\xEF\xBF\xBD");
}

TEST(TextConvert, WideToAnsiUsesTheCodePageSetting) {
  // With the variable unset, the default code page applies; there, 中文 becomes two bytes per
  // character.
  unsetenv("KESTRIM_ANSI_CODEPAGE");
  EXPECT_EQ(base::WideToAnsi(u"ab中文"), "ab\xD6\xD0\xCE\xC4");
  EXPECT_EQ(base::WideToAnsi(u"x\U0001F600y"), "x?y");  // GBK lacks it
  // The surrogate pair above gave a single '?', and a lone surrogate likewise gives one.
  EXPECT_EQ(base::WideToAnsi(u"\xD800"s), "?");
  EXPECT_EQ(base::WideToAnsi(u""), "");

  setenv("KESTRIM_ANSI_CODEPAGE", "UTF-8", 1);
  EXPECT_EQ(base::WideToAnsi(u"中"), "\xE4\xB8\xAD");
  // An unknown name does not fail the call: ASCII passes through and every other character becomes
  // '?'.
  setenv("KESTRIM_ANSI_CODEPAGE", "NO-SUCH-CODEPAGE", 1);
  EXPECT_EQ(base::WideToAnsi(u"a中b"), "a?b");
  // The variable is process-wide, so it is cleared for later tests.
  unsetenv("KESTRIM_ANSI_CODEPAGE");
}

TEST(TextUrl, EncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(base::UrlEncode(""), "");
  // Only A-Z, a-z, 0-9 and -._~ pass unchanged. Every other byte becomes % followed by two
  // uppercase hex digits.
  EXPECT_EQ(base::UrlEncode("a b&c"), "a%20b%26c");
  EXPECT_EQ(base::UrlEncode("AZaz09-._~"), "AZaz09-._~");
  // Multi-byte UTF-8 is escaped byte by byte: three bytes give three escapes.
  EXPECT_EQ(base::UrlEncode("中"), "%E4%B8%AD");
  EXPECT_EQ(base::UrlEncode("{\"a\":1}/+"), "%7B%22a%22%3A1%7D%2F%2B");
  // The std::string literal keeps the NUL, which is encoded like any other byte.
  EXPECT_EQ(base::UrlEncode("\0"s), "%00");
}

// Every scheme test of the tree: the scheme's letters in any case, the separator as the caller
// names it, nothing past the prefix looked at.
TEST(TextUrl, SchemeLettersMatchInAnyCase) {
  struct Case {
    const char* url;
    const char* scheme;
    bool has;
  } cases[] = {
      {"https://h/x", "https://", true},   {"HTTPS://h/x", "https://", true},
      {"HtTp://h", "http://", true},       {"https:h", "https:", true},
      {"https:h", "https://", false},      {"http://h", "https://", false},
      {"https", "https:", false},          {"", "http://", false},
      {" https://h", "https://", false},   {"ftp://h", "http://", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::HasScheme(c.url, c.scheme), c.has) << c.url << " " << c.scheme;
}

TEST(TextMd5, DigestVectors) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) {
    // The string overload and the pointer-plus-32-bit-length overload must agree. Digests come out
    // as uppercase hex.
    EXPECT_EQ(base::Md5Hex(c.input), c.digest);
    EXPECT_EQ(base::Md5Hex(c.input.data(), static_cast<std::uint32_t>(c.input.size())), c.digest);
  }
  // Uppercase is the default; kLower changes only the case of the digits.
  EXPECT_EQ(platform::BytesToHex("\x00\x0f\xa5\xff"s), "000FA5FF");
  EXPECT_EQ(platform::BytesToHex("\x00\x0f\xa5\xff"s, platform::HexCase::kLower), "000fa5ff");
  EXPECT_EQ(platform::BytesToHex(""), "");
}

TEST(TextMd5, FilesAcrossChunksEmptyAndMissing) {
  const auto dir = testing_support::SandboxRootOfTest();
  std::string big;
  // 200000 bytes whose values vary with position, so a dropped, repeated or misordered piece
  // changes the digest.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 7 + (i >> 9)));
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  // Constructing the stream and flushing it creates a zero-length file.
  std::ofstream(dir / "empty.bin", std::ios::binary).flush();

  EXPECT_EQ(base::FileMd5Hex(dir / "big.bin"), base::Md5Hex(big));
  EXPECT_EQ(base::FileMd5Hex(dir / "empty.bin"), "D41D8CD98F00B204E9800998ECF8427E");
  // Failure gives the text "null" rather than an empty string.
  EXPECT_EQ(base::FileMd5Hex(dir / "missing.bin"), "null");
  EXPECT_EQ(base::FileMd5Hex(dir), "null");  // opens, but reading a folder fails

  // A descriptor's digest covers the whole file, wherever its offset stands, and leaves it there.
  const int fd = open((dir / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Moving the offset to 1000 first checks that hashing still starts from byte 0.
  ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
  EXPECT_EQ(base::FileMd5Hex(fd), base::Md5Hex(big));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1000);
  close(fd);
}

TEST(TextMd5, ReadErrorPartWayGivesNull) {
  int calls = 0;
  // The reader callback fills the buffer and returns a byte count. This one gives one byte, then
  // -1.
  const auto failing = [&](char* buffer, std::size_t) -> ssize_t {
    if (calls++ == 0) {
      buffer[0] = 'a';
      return 1;
    }
    return -1;
  };
  // A read failure after some data has arrived still discards the partial digest.
  EXPECT_EQ(base::Md5HexOfChunks(failing), "null");

  calls = 0;
  const auto one_byte = [&](char* buffer, std::size_t) -> ssize_t {
    if (calls++ == 0) {
      buffer[0] = 'a';
      return 1;
    }
    return 0;
  };
  // A return of 0 ends the input, so the result is the MD5 of "a", the same as the vector above.
  EXPECT_EQ(base::Md5HexOfChunks(one_byte), "0CC175B9C0F1B6A831C399E269772661");
}

TEST(TextBase64, StrictDecoding) {
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base::Base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(base::Base64Decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(base::Base64Decode(""), "");
  // Rejected, in order: a length not a multiple of four, a space, a character outside the
  // alphabet, padding before data, three padding characters, data after padding, and a newline.
  for (const char* bad : {"Zm9vY", "Zm9v Zg=", "Zm9*", "Zm=v", "Z===", "Zg==Zg==", "Zm9\n"}) {
    // Failure is an empty optional, which differs from the empty string decoded from empty input.
    EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(TextXxtea, KnownVectorAndRoundTrip) {
  const std::string plain = "Hello World! 你好，中国🇨🇳！";
  const std::string cipher = "D4t0rVXUDl3bnWdERhqJmFIanfn/6zAxAY9jD6n9MSMQNoD8TOS4rHHcGuE=";
  EXPECT_EQ(base::XxteaEncryptBase64("1234567890", plain), cipher);
  EXPECT_EQ(base::XxteaDecryptBase64("1234567890", cipher), plain);

  const std::string key = "0123456789abcdef0123456789abcdef";
  // Lengths 1 to 40 cover every remainder modulo 4 many times over.
  for (std::size_t length = 1; length <= 40; ++length) {
    std::string data;
    for (std::size_t i = 0; i < length; ++i) data.push_back(static_cast<char>(i * 37 + 1));
    const std::string enc = base::XxteaEncryptBase64(key, data);
    EXPECT_EQ(base::XxteaDecryptBase64(key, enc), data) << length;
    // A wrong key gives an empty string, at every length tried.
    EXPECT_EQ(base::XxteaDecryptBase64("another key", enc), "") << length;
  }
}

TEST(TextXxtea, SizeTable) {
  struct Case {
    std::size_t plain;
    std::size_t base64;
  } cases[] = {{1, 12}, {4, 12}, {5, 16}, {8, 16}, {9, 24}, {12, 24}, {13, 28}, {16, 28}, {17, 32}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::XxteaEncryptBase64("k", std::string(c.plain, 'x')).size(), c.base64) << c.plain;
  }
  // Empty input gives empty output, not the 12 characters a single byte would give.
  EXPECT_EQ(base::XxteaEncryptBase64("k", ""), "");
}

TEST(TextXxtea, KeyIsFirstSixteenBytesUpToNul) {
  const std::string data = "value";
  // Bytes past the sixteenth are ignored, so both keys encrypt alike.
  EXPECT_EQ(base::XxteaEncryptBase64("0123456789ABCDEFGHIJ", data),
            base::XxteaEncryptBase64("0123456789ABCDEF", data));
  // The key ends at the first NUL, so later bytes and trailing NULs change nothing.
  EXPECT_EQ(base::XxteaEncryptBase64("abc\0defgh"s, data), base::XxteaEncryptBase64("abc", data));
  EXPECT_EQ(base::XxteaEncryptBase64("abc", data), base::XxteaEncryptBase64("abc\0\0\0"s, data));
}

TEST(TextXxtea, MalformedInputGivesEmpty) {
  const std::string key = "k";
  const std::string good = base::XxteaEncryptBase64(key, "hello");
  // The bad inputs are: empty, a length not a multiple of four, and valid Base64 shorter than the
  // 12 characters of any real ciphertext. They also include a cut ciphertext, a character outside
  // the alphabet, and padding in the middle.
  for (const std::string& bad :
       {""s, "abcdef"s, "AAAA"s, "AAAAAAA="s, good.substr(0, good.size() - 4), "!" + good.substr(1),
        good.substr(0, 4) + "=" + good.substr(5)}) {
    EXPECT_EQ(base::XxteaDecryptBase64(key, bad), "") << bad;
  }
}

}  // namespace
