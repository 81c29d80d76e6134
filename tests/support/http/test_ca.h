// A certificate authority made at test time: its key lives only in memory, its certificate can
// be written as a PEM bundle for KESTRIM_CA_BUNDLE, and it issues server certificates for the
// test servers. Nothing secret is ever committed.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A server certificate with its private key.
struct IssuedCert {
  X509Ptr cert;
  PkeyPtr key;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Kestrim Test CA");

  // A server certificate for the given names: "IP:127.0.0.1" style entries or plain DNS names.
  IssuedCert Issue(const std::vector<std::string>& names = {"IP:127.0.0.1", "localhost"}) const;

  std::string CertPem() const;
  // Writes the CA certificate as a PEM file and returns its path.
  std::filesystem::path WritePem(const std::filesystem::path& file) const;

 private:
  PkeyPtr key_;
  X509Ptr cert_;
};

}  // namespace testing_support
