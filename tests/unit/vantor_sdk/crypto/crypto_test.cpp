// The upload body transform and the session key pair.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/text/base64.h"
#include "tests/support/analytics/test_collector.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/utils/settings.h"

namespace {

using namespace Vantor;

namespace fs = std::filesystem;

constexpr char kKey[] = "0123456789abcdef";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> ReadPublicKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

using testing_support::ReadText;

// Every PEM private key in a text, also one written as string literals in a source file: the
// base64 characters between the markers, with the literals' "\n" escapes dropped.
std::vector<std::string> PrivateKeyBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  for (const std::string kind : {"PRIVATE KEY", "RSA PRIVATE KEY"}) {
    const std::string begin = "-----BEGIN " + kind + "-----";
    const std::string end = "-----END " + kind + "-----";
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
      const std::size_t stop = text.find(end, at);
      if (stop == std::string::npos) break;
      std::string body = text.substr(at + begin.size(), stop - at - begin.size());
      for (std::size_t n; (n = body.find("\\n")) != std::string::npos;) body.erase(n, 2);
      std::string base64;
      for (char c : body) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') base64 += c;
      }
      std::string pem = begin + "\n";
      for (std::size_t i = 0; i < base64.size(); i += 64) pem += base64.substr(i, 64) + "\n";
      blocks.push_back(pem + end + "\n");
    }
  }
  return blocks;
}

std::string Noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 7;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(AnalyticsCrypto, RoundTripAndPaddedLength) {
  for (size_t n : {0u, 1u, 15u, 16u, 1000u, 100000u}) {
    const std::string plain = Noise(n);
    auto cipher = CompressAndEncrypt(plain, kKey);
    ASSERT_TRUE(cipher);
    std::string gz;
    ASSERT_EQ(GzipCompress(plain, gz), 1);
    // PKCS#7: 1 to 16 bytes, a whole block when the body is already aligned.
    EXPECT_EQ(cipher->size(), (gz.size() / 16 + 1) * 16) << n;
    auto back = DecryptAndDecompress(*cipher, kKey);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
    // An incomplete trailing block is ignored.
    auto trailing = DecryptAndDecompress(*cipher + "12345", kKey);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(*trailing, plain);
  }
}

TEST(AnalyticsCrypto, DecryptionFailsSafely) {
  EXPECT_EQ(DecryptAndDecompress("", kKey).value_or("x"), "");
  EXPECT_FALSE(DecryptAndDecompress("short", kKey));
  EXPECT_FALSE(DecryptAndDecompress(Noise(64), kKey));
  auto cipher = CompressAndEncrypt("hello", kKey);
  EXPECT_FALSE(DecryptAndDecompress(*cipher, "fedcba9876543210"));
  // Inflation is capped: a small body that expands past the cap is refused.
  auto bomb = CompressAndEncrypt(std::string(kMaxReplyPlaintext + 1, 'a'), kKey);
  ASSERT_TRUE(bomb);
  EXPECT_LT(bomb->size(), 10000u);
  EXPECT_FALSE(DecryptAndDecompress(*bomb, kKey));
  EXPECT_TRUE(DecryptAndDecompress(*bomb, kKey, kMaxReplyPlaintext + 1));
}

TEST(AnalyticsCrypto, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  }
}

TEST(AnalyticsCrypto, BuiltInPairIsTheDefaultKeyWrappedForA1024BitKey) {
  const std::string key = utils::DefaultSessionKey();
  ASSERT_EQ(key.size(), 16u);
  for (char c : key) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  const std::string wrapped = utils::DefaultWrappedSessionKey();
  EXPECT_EQ(wrapped.size(), 172u);
  EXPECT_EQ(base::Base64Decode(wrapped).value_or("").size(), 128u);
  const auto public_key = ReadPublicKey(utils::UploadPublicKey());
  ASSERT_TRUE(public_key);
  EXPECT_EQ(EVP_PKEY_get_bits(public_key.get()), 1024);
}

// Whoever holds the private half of the built-in key reads every upload of a build that keeps
// the default: it must be in no file of the source tree.
TEST(AnalyticsCrypto, NoFileOfTheSourceTreeHoldsTheBuiltInKeysPrivateHalf) {
  const auto built_in = ReadPublicKey(utils::UploadPublicKey());
  ASSERT_TRUE(built_in);
  const fs::path root = testing_support::SourcePath("");
  int keys_seen = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == ".git" || name.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->file_size() > (4u << 20)) continue;
    const std::string text = ReadText(it->path());
    for (const std::string& pem : PrivateKeyBlocks(text)) {
      ++keys_seen;
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      if (key == nullptr) continue;
      EXPECT_NE(EVP_PKEY_eq(key, built_in.get()), 1) << it->path();
      EVP_PKEY_free(key);
    }
  }
  RecordProperty("private_keys_seen", keys_seen);
}

TEST(AnalyticsCrypto, ProcessPairIsFreshAndStable) {
  const std::string& private_pem = testing_support::UseTestUploadKey();
  const SessionKeyPair& pair = GetSessionKeyPair();
  ASSERT_EQ(pair.key.size(), 16u);
  for (char c : pair.key) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_EQ(pair.wrapped.size(), 172u);
  EXPECT_NE(pair.key, utils::DefaultSessionKey());
  EXPECT_EQ(testing_support::UnwrapSessionKey(pair.wrapped, private_pem), pair.key);
  EXPECT_EQ(&GetSessionKeyPair(), &pair);
  EXPECT_EQ(GetSessionKeyPair().key, pair.key);
}

TEST(AnalyticsCrypto, UnusablePublicKeyKeepsTheBuiltInPair) {
  ::setenv("KESTRIM_UPLOAD_PUBLIC_KEY", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", 1);
  SessionKeyPair pair{utils::DefaultWrappedSessionKey(), utils::DefaultSessionKey()};
  MakeSessionKey(pair);
  ::unsetenv("KESTRIM_UPLOAD_PUBLIC_KEY");
  EXPECT_EQ(pair.key, utils::DefaultSessionKey());
  EXPECT_EQ(pair.wrapped, utils::DefaultWrappedSessionKey());
  EXPECT_EQ(RsaEncryptBase64("0123456789ABCDEF", "garbage"), "");
}

}  // namespace
