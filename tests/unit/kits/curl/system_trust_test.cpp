// The system trust: a CA folder of hashed names is looked up per issuer and spares parsing the
// bundle; without one the bundle is parsed. Either way a certificate issued by a CA of the
// system verifies, and one from elsewhere does not.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <filesystem>

#include "kits/curl/system_trust.h"
#include "tests/support/http/test_ca.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
using kits::curl::AddSystemTrust;
using kits::curl::LoadSystemTrust;
using kits::curl::SystemTrust;
using testing_support::TestCa;

namespace {

bool Verifies(const SystemTrust& trust, X509* leaf) {
  X509_STORE* store = X509_STORE_new();
  AddSystemTrust(store, trust);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// The name OpenSSL's folder lookup opens for this CA's certificate.
std::string HashedName(const TestCa& ca) {
  const std::string pem = ca.CertPem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

struct Case {
  const char* name;
  bool folder_given;
  bool folder_hashed;  // the CA in the folder under its hashed name, else under "ca.pem"
  bool bundle_given;
  bool bundle_parsed;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SystemTrustTable : public ::testing::TestWithParam<Case> {};

TEST_P(SystemTrustTable, FolderOrBundle) {
  const Case& c = GetParam();
  const TestCa ca("System CA");
  const fs::path root = testing_support::SandboxRootOfTest() / c.name;
  const fs::path folder = root / "certs";
  fs::create_directories(folder);
  ca.WritePem(folder / (c.folder_hashed ? HashedName(ca) : "ca.pem"));
  const fs::path bundle = ca.WritePem(root / "ca-certificates.crt");

  const SystemTrust trust =
      LoadSystemTrust(c.bundle_given ? bundle.c_str() : nullptr, c.folder_given ? folder.c_str() : nullptr);
  EXPECT_EQ(trust.certs != nullptr, c.bundle_parsed);
  if (trust.certs != nullptr) {
    EXPECT_EQ(sk_X509_num(trust.certs), c.bundle_given ? 1 : 0);
  }
  EXPECT_EQ(trust.folder, c.folder_given ? folder.string() : "");

  const bool trusted = (c.folder_given && c.folder_hashed) || c.bundle_given;
  EXPECT_EQ(Verifies(trust, ca.Issue().cert.get()), trusted);
  EXPECT_FALSE(Verifies(trust, TestCa("Stranger CA").Issue().cert.get()));
  sk_X509_pop_free(trust.certs, X509_free);  // the program keeps its trust for life; a test does not
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SystemTrustTable,
    ::testing::Values(Case{"hashed_folder_spares_the_bundle", true, true, true, false},
                      Case{"folder_without_hashed_names_parses_the_bundle", true, false, true, true},
                      Case{"bundle_only", false, false, true, true},
                      Case{"neither", false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
