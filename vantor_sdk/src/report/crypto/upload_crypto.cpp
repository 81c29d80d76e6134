/*
 * Compresses and encrypts upload payloads, and undoes that for received ones. A process-wide
 * session key pair is built once: a random 16-character hex key, wrapped with the upload RSA
 * public key and base64 encoded, replaces the default pair from settings only if every step
 * succeeds. Payloads are gzipped, then AES-128-CBC encrypted with the first 16 key bytes as both
 * key and IV. Decryption drops any trailing partial block, decrypts with padding kept, and
 * inflates under an output cap.
 */
#include "vantor_sdk/src/report/crypto/upload_crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "vantor_sdk/src/report/utils/settings.h"

namespace Vantor {
namespace {

// Output grows by this many bytes per deflate or inflate round.
constexpr size_t kChunk = 16384;
constexpr size_t kBlock = 16;
// 172 is the base64 length of 127 to 129 bytes, as in the 128-byte output of a 1024-bit RSA key; a
// wrapped key of any other length is rejected.
constexpr size_t kWrappedLength = 172;

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-128-CBC in one go; padding on for encryption (PKCS#7), off for decryption.
std::optional<std::string> AesCbc(std::string_view in, std::string_view key, bool encrypt) {
  // Keys shorter than one block are refused; bytes past the sixteenth are ignored.
  if (key.size() < kBlock) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1) return std::nullopt;
  EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0);
  // Room for one extra block, since PKCS#7 padding adds 1 to 16 bytes; for example, 32 bytes
  // encrypt to 48.
  std::string out(in.size() + kBlock, '\0');
  int written = 0, last = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + written, &last) != 1) {
    return std::nullopt;
  }
  // Trims the buffer to what Update and Final really wrote.
  out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
  return out;
}

}  // namespace

void InitCryptoLibrary() { OPENSSL_init_crypto(0, nullptr); }

std::string Base64Encode(const uint8_t* bytes, size_t length) {
  // Four characters per started 3-byte group plus the terminating zero; 128 bytes need 172 + 1.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(length));
  // Drops the terminating zero, or everything on failure.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string RsaEncryptBase64(std::string_view text, std::string_view public_key_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // Only RSA keys are accepted; every failure returns an empty string, which the length check in
  // MakeSessionKey then rejects.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return {};
  }
  // RSA output is exactly the key size; the call writes the real length back.
  size_t out_length = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  std::vector<uint8_t> out(out_length + 1, 0);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) != 1) {
    return {};
  }
  return Base64Encode(out.data(), out_length);
}

void MakeSessionKey(SessionKeyPair& pair) {
  uint8_t random[8];
  // On failure the pair keeps its defaults.
  if (RAND_bytes(random, sizeof(random)) != 1) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  // 8 random bytes become 16 uppercase hex characters, enough for the 16-byte AES key.
  for (uint8_t b : random) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  std::string wrapped = RsaEncryptBase64(key, utils::UploadPublicKey());
  // Key and wrapped key are replaced together, so they always match.
  if (wrapped.size() != kWrappedLength) return;
  pair.wrapped = std::move(wrapped);
  pair.key = std::move(key);
}

namespace {
// Namespace scope (constant-initialised): packets built during other singletons' exit-time
// teardown still find the pair.
SessionKeyPair g_pair;
std::once_flag g_pair_once;
}  // namespace

const SessionKeyPair& GetSessionKeyPair() {
  // Defaults are set first so a failed generation still leaves a usable pair; other callers block
  // until this finishes.
  std::call_once(g_pair_once, [] {
    g_pair.wrapped = utils::DefaultWrappedSessionKey();
    g_pair.key = utils::DefaultSessionKey();
    MakeSessionKey(g_pair);
  });
  return g_pair;
}

int GzipCompress(std::string_view in, std::string& out) {
  z_stream zs{};
  // Window bits 31 (15 plus 16) select the gzip wrapper. Note this returns 1 on success, unlike
  // GzipDecompress.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string result;
  int rc;
  // Repeats while deflate filled the whole chunk, since more output may be pending.
  do {
    const size_t used = result.size();
    result.resize(used + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(result.data() + used);
    zs.avail_out = kChunk;
    rc = deflate(&zs, Z_FINISH);
    result.resize(used + kChunk - zs.avail_out);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return -1;
    }
  } while (zs.avail_out == 0);
  deflateEnd(&zs);
  // Anything but a finished stream, such as a buffer error, counts as failure.
  if (rc != Z_STREAM_END) return -1;
  out = std::move(result);
  return 1;
}

int GzipDecompress(std::string_view in, std::string& out, size_t max_out) {
  z_stream zs{};
  // 31 accepts gzip-wrapped input only.
  if (inflateInit2(&zs, 31) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string result;
  bool ok = true;
  for (;;) {
    const size_t used = result.size();
    result.resize(used + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(result.data() + used);
    zs.avail_out = kChunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    result.resize(used + kChunk - zs.avail_out);
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      ok = false;
      break;
    }
    // Checked after every chunk, so decompression stops soon after the cap is passed instead of
    // inflating everything.
    if (result.size() > max_out) {
      ok = false;
      break;
    }
    // The end of the member, or input that ends early: what came out so far is the result.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR || zs.avail_out != 0) break;
  }
  // Leftover input after the member, such as decryption padding, is ignored because the loop stops
  // at stream end.
  if (inflateEnd(&zs) != Z_OK) ok = false;
  if (!ok) return -1;
  out = std::move(result);
  return 0;
}

std::optional<std::string> CompressAndEncrypt(std::string_view plaintext, std::string_view key) {
  std::string compressed;
  if (GzipCompress(plaintext, compressed) != 1) return std::nullopt;
  return AesCbc(compressed, key, true);
}

std::optional<std::string> CompressAndEncrypt(std::string_view plaintext) {
  return CompressAndEncrypt(plaintext, GetSessionKeyPair().key);
}

std::optional<std::string> DecryptAndDecompress(std::string_view ciphertext, std::string_view key, size_t max_plain) {
  // Empty ciphertext gives empty plaintext without decrypting.
  if (ciphertext.empty()) return std::string();
  // Bytes beyond a whole block are dropped; for example, 37 bytes decrypt as 32, and under 16
  // fail.
  const size_t whole = ciphertext.size() - ciphertext.size() % kBlock;
  if (whole == 0) return std::nullopt;
  auto plain = AesCbc(ciphertext.substr(0, whole), key, false);
  if (!plain) return std::nullopt;
  std::string out;
  if (GzipDecompress(*plain, out, max_plain) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> DecryptAndDecompress(std::string_view ciphertext) {
  return DecryptAndDecompress(ciphertext, GetSessionKeyPair().key);
}

}  // namespace Vantor
