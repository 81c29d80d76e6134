// The upload body transform and the session key pair.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "tests/support/analytics/test_collector.h"
#include "vantor_sdk/src/report/crypto/upload_crypto.h"
#include "vantor_sdk/src/report/utils/settings.h"

namespace {

using namespace Vantor;

constexpr char kKey[] = "0123456789abcdef";

// Makes deterministic bytes from a linear congruential step, keeping the top byte of each state.
// The fixed seed of 7 gives every run the same input.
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
  // The sizes cover empty input, one byte, one byte short of a 16-byte block, exactly one block,
  // and larger bodies.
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
  // Empty input decrypts to empty text rather than failing; value_or("x") tells the two apart.
  EXPECT_EQ(DecryptAndDecompress("", kKey).value_or("x"), "");
  EXPECT_FALSE(DecryptAndDecompress("short", kKey));
  // Sixty-four bytes of noise are block-aligned, yet they must still be rejected.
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
  // The cases cover zero, one and two padding characters and the alphabet's '+' and '/'.
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(in.data()), in.size()), out);
  }
}

TEST(AnalyticsCrypto, BuiltInPairIsTheDefaultKeyWrappedUnderThePublicKey) {
  const std::string key = utils::DefaultSessionKey();
  ASSERT_EQ(key.size(), 16u);
  // The built-in key is 16 lowercase hex characters; the per-process key below uses digits and
  // uppercase A-F instead.
  for (char c : key) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));
  const std::string wrapped = utils::DefaultWrappedSessionKey();
  // 172 characters is the base64 length of a 128-byte value: ceil(128 / 3) * 4 = 172.
  EXPECT_EQ(wrapped.size(), 172u);
  EXPECT_EQ(testing_support::UnwrapSessionKey(wrapped, testing_support::DefaultUploadPrivateKeyPem()), key);
}

TEST(AnalyticsCrypto, ProcessPairIsFreshAndStable) {
  const SessionKeyPair& pair = GetSessionKeyPair();
  ASSERT_EQ(pair.key.size(), 16u);
  for (char c : pair.key) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'));
  EXPECT_EQ(pair.wrapped.size(), 172u);
  EXPECT_NE(pair.key, utils::DefaultSessionKey());
  EXPECT_EQ(testing_support::UnwrapSessionKey(pair.wrapped, testing_support::DefaultUploadPrivateKeyPem()), pair.key);
  // The same address on a second call shows the pair is made once per process and then reused.
  EXPECT_EQ(&GetSessionKeyPair(), &pair);
  EXPECT_EQ(GetSessionKeyPair().key, pair.key);
}

TEST(AnalyticsCrypto, UnusablePublicKeyKeepsTheBuiltInPair) {
  ::setenv("KESTRIM_UPLOAD_PUBLIC_KEY", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", 1);
  // A PEM frame with an unparsable body makes wrapping fail, so MakeSessionKey must leave both
  // fields of the pair it is given unchanged. The variable is unset right after, so later tests in
  // the process see no override.
  SessionKeyPair pair{utils::DefaultWrappedSessionKey(), utils::DefaultSessionKey()};
  MakeSessionKey(pair);
  ::unsetenv("KESTRIM_UPLOAD_PUBLIC_KEY");
  EXPECT_EQ(pair.key, utils::DefaultSessionKey());
  EXPECT_EQ(pair.wrapped, utils::DefaultWrappedSessionKey());
  // RsaEncryptBase64 gives an empty string for a key that is not PEM.
  EXPECT_EQ(RsaEncryptBase64("0123456789ABCDEF", "garbage"), "");
}

}  // namespace
