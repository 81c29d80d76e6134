/*
 * Encrypts text to Base64 and back with XXTEA. Plain bytes are packed little-endian into 32-bit
 * words, with one extra word that holds the plain length. The words are encrypted in place, turned
 * back into bytes and Base64-encoded. Decryption reverses these steps and uses the length word to
 * cut off the zero padding.
 */
#include "base/text/xxtea.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/text/base64.h"

namespace base {
namespace {

using Key = std::array<std::uint32_t, 4>;
constexpr std::uint32_t kDelta = 0x9E3779B9;

// Packs up to 16 key bytes little-endian into four words. A shorter key leaves its trailing bytes
// zero.
Key MakeKey(std::string_view text) {
  unsigned char bytes[16] = {};
  for (std::size_t i = 0; i < 16 && i < text.size() && text[i] != '\0'; ++i) {
    bytes[i] = static_cast<unsigned char>(text[i]);
  }
  Key key{};
  for (int i = 0; i < 4; ++i) {
    key[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
             (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return key;
}

std::uint32_t Mix(std::uint32_t sum, std::uint32_t y, std::uint32_t z, std::size_t p, std::uint32_t e,
                  const Key& k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encrypt(std::vector<std::uint32_t>& v, const Key& k) {
  const std::size_t n = v.size() - 1;
  std::uint32_t z = v[n], y, sum = 0;
  // The round count shrinks as the block grows. For example, 3 words give 6 + 17 = 23 rounds.
  for (std::size_t rounds = 6 + 52 / v.size(); rounds > 0; --rounds) {
    sum += kDelta;
    const std::uint32_t e = (sum >> 2) & 3;
    std::size_t p = 0;
    for (; p < n; ++p) {
      y = v[p + 1];
      z = v[p] += Mix(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n] += Mix(sum, y, z, p, e, k);
  }
}

void Decrypt(std::vector<std::uint32_t>& v, const Key& k) {
  const std::size_t n = v.size() - 1;
  // This must match Encrypt's count. The sum starts at rounds times kDelta and wraps back to 0
  // after exactly that many subtractions, which ends the loop.
  const std::uint32_t rounds = static_cast<std::uint32_t>(6 + 52 / v.size());
  std::uint32_t z, y = v[0], sum = rounds * kDelta;
  while (sum != 0) {
    const std::uint32_t e = (sum >> 2) & 3;
    std::size_t p = n;
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mix(sum, y, z, p, e, k);
    }
    z = v[n];
    y = v[0] -= Mix(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

std::vector<std::uint32_t> ToWords(std::string_view bytes, std::size_t extra) {
  // Allocates ceil(size / 4) + extra zeroed words. A final partial word keeps zeros in its high
  // bytes.
  std::vector<std::uint32_t> words((bytes.size() + 3) / 4 + extra, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<std::uint32_t>& words, std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
  return out;
}

}  // namespace

std::string XxteaEncryptBase64(std::string_view key_text, std::string_view plain) {
  // The length has to fit in the 32-bit length word.
  if (plain.empty() || plain.size() > 0xFFFFFFFFu) return {};
  const Key key = MakeKey(key_text);
  std::vector<std::uint32_t> words = ToWords(plain, 1);
  // For example, 5 plain bytes fill 2 data words plus a length word of 5. That makes 12 bytes,
  // which are then Base64-encoded.
  words.back() = static_cast<std::uint32_t>(plain.size());
  Encrypt(words, key);
  return Base64Encode(ToBytes(words, 4 * words.size()));
}

std::string XxteaDecryptBase64(std::string_view key_text, std::string_view base64) {
  if (base64.empty()) return {};
  const std::optional<std::string> data = Base64Decode(base64);
  if (!data || data->empty()) return {};
  const Key key = MakeKey(key_text);
  std::vector<std::uint32_t> words = ToWords(*data, 0);
  if (words.size() >= 2) Decrypt(words, key);
  const std::uint64_t n = 4 * static_cast<std::uint64_t>(words.size());
  // The length word is read from the last word after decryption.
  const std::uint64_t m = words.back();
  // With n = 12 and m = 5: 12 >= 12 and 9 <= 12, so it passes. The length word plus 0 to 3 padding
  // bytes account for the 4 to 7 bytes past the plain text.
  if (m + 7 < n || m + 4 > n) return {};  // m outside [n - 7, n - 4]
  return ToBytes(words, static_cast<std::size_t>(m));
}

}  // namespace base
