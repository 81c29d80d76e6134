/*
 * Builds a self-signed EC P-256 CA in memory with OpenSSL and issues server certificates signed by
 * it. NewCert fills the fields every certificate shares, AddExt adds one extension in the context
 * of an issuer, and the constructor and Issue both add extensions before signing. CertPem and
 * WritePem export only the CA certificate.
 */
#include "tests/support/http/test_ca.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("test CA: key generation failed");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is given so "keyid" in an authority key identifier can be read from the issuer's
  // subject key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr NewCert(const std::string& cn, EVP_PKEY* subject_key) {
  // Shared across all CAs in the process, so each certificate gets a different serial, starting at
  // 1000.
  static std::atomic<long> serial{1000};
  X509Ptr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from one hour before now until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(const std::string& common_name) : key_(NewKey()), cert_(NewCert(common_name, key_.get())) {
  // Self-signed: the issuer is its own subject, and the signature below uses its own key.
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  AddExt(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The "hash" key identifier is what issued certificates refer to through their "keyid" authority
  // key identifier.
  AddExt(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(cert_.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("test CA: sign");
}

IssuedCert TestCa::Issue(const std::vector<std::string>& names) const {
  IssuedCert out{nullptr, NewKey()};
  // The common name is the first name as given, "IP:" prefix included, or "server" when the list
  // is empty.
  out.cert = NewCert(names.empty() ? "server" : names.front(), out.key.get());
  X509_set_issuer_name(out.cert.get(), X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += n.rfind("IP:", 0) == 0 ? n : "DNS:" + n;
  }
  AddExt(out.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(out.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  AddExt(out.cert.get(), cert_.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) AddExt(out.cert.get(), cert_.get(), NID_subject_alt_name, san);
  // Signing comes after every extension, since a later change would not be covered by the
  // signature.
  if (X509_sign(out.cert.get(), key_.get(), EVP_sha256()) == 0) throw std::runtime_error("test CA: sign");
  return out;
}

std::string TestCa::CertPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data points into the BIO's memory, so it is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

std::filesystem::path TestCa::WritePem(const std::filesystem::path& file) const {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << CertPem();
  if (!out.flush()) throw std::runtime_error("test CA: cannot write " + file.string());
  return file;
}

}  // namespace testing_support
