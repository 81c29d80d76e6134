/*
 * Checks ReadInstallText on files built from an image, a JSON area and a trailer from MakeTrailer,
 * which records the area's length and its upper-case MD5 hex. Each table case writes its bytes to
 * a file in the test's sandbox, reads it back, and expects either the exact text or the exact
 * ReadFailure message. The damaging edits work at fixed trailer offsets: byte 0 lies in the magic,
 * bytes 2 to 5 hold the length, bytes 6 to 37 the digest text, byte 38 its terminator, and byte 39
 * is not read.
 */
#include "installer/install_trailer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <variant>

#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using installer::trailer::kTrailerSize;

// Each digest byte gives two hex digits, high nibble first, from an upper-case table: 0x3c becomes
// "3C", so MD5's 16 bytes give 32 characters.
std::string Md5Upper(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex.push_back("0123456789ABCDEF"[d[i] >> 4]);
    hex.push_back("0123456789ABCDEF"[d[i] & 15]);
  }
  return hex;
}

// An image, a JSON area and a trailer; `mutate` damages the trailer bytes before writing.
std::string Build(const std::string& image, const std::string& area,
                  const std::function<void(std::string&)>& mutate = nullptr) {
  auto t = installer::trailer::MakeTrailer(static_cast<uint32_t>(area.size()), Md5Upper(area));
  std::string trailer(reinterpret_cast<const char*>(t.data()), t.size());
  if (mutate) mutate(trailer);
  return image + area + trailer;
}

// Writes the length little-endian into bytes 2 to 5: 0x12345678 becomes 78 56 34 12.
void SetLength(std::string& trailer, uint32_t length) {
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<char>(length >> (8 * i));
}

// The file is built lazily when the case runs; expect is the text when ok is true and the failure
// message otherwise.
struct TrailerCase {
  const char* name;
  std::function<std::string()> file;
  std::string expect;  // the install text, or the failure line
  bool ok;
};

void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

class TrailerTable : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerTable, ReadsOrRefuses) {
  const TrailerCase& c = GetParam();
  const fs::path path = testing_support::SandboxRootOfTest() / "installer.bin";
  {
    // The stream lives in its own block so it is closed and flushed before the reader opens the
    // file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = c.file();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto result = installer::trailer::ReadInstallText(path);
  if (c.ok) {
    // gtest evaluates the streamed message only when the assertion fails, so std::get<1> runs only
    // when the result holds the failure.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::get<1>(result).message;
    EXPECT_EQ(std::get<std::string>(result), c.expect);
  } else {
    ASSERT_TRUE(std::holds_alternative<installer::trailer::ReadFailure>(result));
    EXPECT_EQ(std::get<installer::trailer::ReadFailure>(result).message, c.expect);
  }
}

const std::string kImage(4096, '\x7f');
const std::string kJson = R"({"channel_id":2304000000,"app_id":"com.x"})";

// A zero length is reported like a bad magic, and a length reaching before the file's start fails
// the read. An area filling the whole file before the trailer is accepted. The digest covers the
// whole 480-byte padded area, yet the text comes back without its 17 trailing NULs. The digest
// text matches regardless of case but must end in a NUL at byte 38.
INSTANTIATE_TEST_SUITE_P(
    Files, TrailerTable,
    ::testing::Values(
        TrailerCase{"plain", [] { return Build(kImage, kJson); }, kJson, true},
        TrailerCase{"no_trailer", [] { return kImage; }, "compare magic failed.", false},
        TrailerCase{"wrong_magic", [] { return Build(kImage, kJson, [](std::string& t) { t[0] = 0x00; }); },
                    "compare magic failed.", false},
        TrailerCase{"length_zero", [] { return Build(kImage, kJson, [](std::string& t) { SetLength(t, 0); }); },
                    "compare magic failed.", false},
        TrailerCase{"length_past_file",
                    [] { return Build(kImage, kJson, [](std::string& t) { SetLength(t, 0xFFFFFFF0u); }); },
                    "ReadFile failed.", false},
        TrailerCase{"length_one_past_file",
                    [] {
                      // With no image, the recorded length is one byte more than the bytes before
                      // the trailer, so the area would start before offset 0.
                      return Build("", kJson,
                                   [](std::string& t) { SetLength(t, static_cast<uint32_t>(kJson.size() + 1)); });
                    },
                    "ReadFile failed.", false},
        TrailerCase{"whole_file_is_area", [] { return Build("", kJson); }, kJson, true},
        TrailerCase{"short_file", [] { return std::string(39, '\0'); }, "ReadFile read magic block failed.", false},
        TrailerCase{"empty_file", [] { return std::string(); }, "ReadFile read magic block failed.", false},
        TrailerCase{"padding",
                    [] { return Build(kImage, std::string(463, 'j') + std::string(17, '\0')); },
                    std::string(463, 'j'), true},
        TrailerCase{"lower_case_md5",
                    [] {
                      // Only the letters among the 32 digest characters change, since tolower
                      // leaves digits as they are.
                      return Build(kImage, kJson, [](std::string& t) {
                        for (std::size_t i = 6; i < 38; ++i) t[i] = static_cast<char>(std::tolower(t[i]));
                      });
                    },
                    kJson, true},
        TrailerCase{"md5_mismatch",
                    [] { return Build(kImage, kJson, [](std::string& t) { t[6] = t[6] == 'A' ? 'B' : 'A'; }); },
                    "install json md5 mismatch", false},
        TrailerCase{"md5_not_terminated",
                    [] { return Build(kImage, kJson, [](std::string& t) { t[38] = '0'; }); },
                    "install json md5 mismatch", false},
        TrailerCase{"md5_short",
                    [] { return Build(kImage, kJson, [](std::string& t) { t[37] = '\0'; }); },
                    "install json md5 mismatch", false},
        TrailerCase{"reserved_byte_not_read",
                    [] { return Build(kImage, kJson, [](std::string& t) { t[39] = 'x'; }); }, kJson, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file fails at the size query, before any trailer bytes are read.
TEST(InstallTrailer, MissingFile) {
  const auto result = installer::trailer::ReadInstallText(testing_support::SandboxRootOfTest() / "none");
  ASSERT_TRUE(std::holds_alternative<installer::trailer::ReadFailure>(result));
  EXPECT_EQ(std::get<installer::trailer::ReadFailure>(result).message, "GetFileSizeEx failed.");
}

}  // namespace
