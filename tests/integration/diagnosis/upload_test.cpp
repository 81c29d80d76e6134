// The diagnosis upload against a test HTTPS server: the multipart form, the URL with the remote
// path, success and failure by status and transfer error, the archive kept after a failure,
// the test host under "api_debug_mode", and an archive swapped for a link never read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "base/http/http_setup.h"
#include "base/log/logger.h"
#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_upload.h"
#include "tests/support/diagnosis/diagnosis_fixture.h"
#include "tests/support/http/loopback.h"
#include "tests/support/http/test_ca.h"
#include "tests/support/http/test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
using testing_support::ReceivedRequest;
using testing_support::Reply;
using testing_support::SandboxRootOfTest;
using testing_support::TestServer;

namespace {

constexpr char kUploadPath[] = "/upload/callback_log";
// An archive's signature with binary bytes after it (a NUL among them).
constexpr char kArchiveBytes[] = "7z\xbc\xaf\x27\x1c archive bytes\0\x01";
constexpr char kRemote[] = "kestrim/diagnosis/2026/12/12/0123456789abcdef0123456789abcdef/1.7z";

std::string Hostport(int port) { return "127.0.0.1:" + std::to_string(port); }

using testing_support::ReadText;

class DiagnosisUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init("Kestrim");
    base::SetUserProxy({});
    base::OverrideTransferLimits(base::TransferLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    setenv("KESTRIM_CA_BUNDLE", ca_.WritePem(SandboxRootOfTest() / "ca.pem").c_str(), 1);
    setenv("KESTRIM_DIAGNOSIS_HOST", Hostport(server_.port()).c_str(), 1);
    setenv("KESTRIM_DIAGNOSIS_TEST_HOST", Hostport(testing_support::UnusedLoopbackPort()).c_str(), 1);
    server_.Handle("POST", kUploadPath, [this](const ReceivedRequest&) { return Reply{status_, "{}"}; });
    archive_ = base::GetProductTempPath(base::TempFolder::kRoot) / "1-KestrimDiagnosis.7z";
    testing_support::WriteText(archive_, std::string(kArchiveBytes, sizeof kArchiveBytes - 1));
  }
  void TearDown() override {
    base::OverrideTransferLimits(std::nullopt);
    unsetenv("KESTRIM_DIAGNOSIS_HOST");
    unsetenv("KESTRIM_DIAGNOSIS_TEST_HOST");
    unsetenv("KESTRIM_CA_BUNDLE");
  }
  static std::string Log() {
    base::GetAppLogger().Stop();
    return ReadText(base::GetAppLogger().path());
  }

  testing_support::TestCa ca_;
  TestServer server_{TestServer::Tls{&ca_}};
  int status_ = 200;
  fs::path archive_;
};

TEST_F(DiagnosisUpload, MultipartFormToTheRemotePath) {
  ASSERT_TRUE(sysinfo::Upload(kRemote, archive_));
  const auto received = server_.Received(kUploadPath);
  ASSERT_EQ(received.size(), 1u);
  const ReceivedRequest& r = received[0];
  EXPECT_EQ(r.target, std::string(kUploadPath) + "?remote_path=" + kRemote);  // slashes as they are
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].name, "cache-control:");
  EXPECT_EQ(r.parts[0].content, "no-cache");
  EXPECT_EQ(r.parts[1].name, "content-type:");
  EXPECT_EQ(r.parts[1].content, "multipart/form-data");
  EXPECT_EQ(r.parts[2].name, "file");
  EXPECT_EQ(r.parts[2].filename, "data");
  EXPECT_EQ(r.parts[2].content, ReadText(archive_));
}

TEST_F(DiagnosisUpload, StatusAndTransferErrorDecide) {
  struct Case {
    int status;
    bool ok;
  };
  base::GetAppLogger().Start("kestrim_install");
  for (const Case& c : {Case{200, true}, Case{399, true}, Case{400, false}, Case{500, false}}) {
    status_ = c.status;
    EXPECT_EQ(sysinfo::Upload(kRemote, archive_), c.ok) << c.status;
  }
  EXPECT_TRUE(fs::exists(archive_));  // a failed upload keeps the archive
  EXPECT_NE(Log().find("upload diagnosis fail, error code [0], http code [400]"), std::string::npos);
  // A transfer error fails whatever the status: here the server's certificate is not trusted.
  testing_support::TestCa stranger("Stranger CA");
  TestServer untrusted(TestServer::Tls{&stranger});
  untrusted.Handle("POST", kUploadPath, [](const ReceivedRequest&) { return Reply{200, "{}"}; });
  setenv("KESTRIM_DIAGNOSIS_HOST", Hostport(untrusted.port()).c_str(), 1);
  EXPECT_FALSE(sysinfo::Upload(kRemote, archive_));
  EXPECT_EQ(untrusted.CountOf(kUploadPath), 0u);
}

TEST_F(DiagnosisUpload, TestHostUnderApiDebugMode) {
  ASSERT_TRUE(base::RegWriteQwordAsUser(base::Hive::kLocalMachine, base::ProductPaths::Instance().product_key,
                                        "api_debug_mode", 1));
  EXPECT_FALSE(sysinfo::Upload(kRemote, archive_));  // the test host is a closed port here
  EXPECT_EQ(server_.CountOf(kUploadPath), 0u);
  setenv("KESTRIM_DIAGNOSIS_TEST_HOST", Hostport(server_.port()).c_str(), 1);
  EXPECT_TRUE(sysinfo::Upload(kRemote, archive_));
}

TEST_F(DiagnosisUpload, MissingArchiveSendsNothing) {
  fs::remove(archive_);
  EXPECT_FALSE(sysinfo::Upload(kRemote, archive_));
  EXPECT_EQ(server_.CountOf(kUploadPath), 0u);
}

// The archive lies in the user's folder: a link put in its place must not send what it names.
TEST_F(DiagnosisUpload, ArchiveSwappedForALinkIsNotRead) {
  const fs::path secret = SandboxRootOfTest() / "secret.txt";
  testing_support::WriteText(secret, "SECRET");
  fs::remove(archive_);
  fs::create_symlink(secret, archive_);
  EXPECT_FALSE(sysinfo::Upload(kRemote, archive_));
  EXPECT_EQ(server_.CountOf(kUploadPath), 0u);
}

// A second name of another file of this user (a hard link, here to a file of another mode)
// in the archive's place is not sent either.
TEST_F(DiagnosisUpload, ArchiveSwappedForAHardLinkIsNotRead) {
  const fs::path secret = SandboxRootOfTest() / "secret.txt";
  testing_support::WriteText(secret, "SECRET");
  fs::permissions(secret, fs::perms::owner_read);
  fs::remove(archive_);
  fs::create_hard_link(secret, archive_);
  EXPECT_FALSE(sysinfo::Upload(kRemote, archive_));
  EXPECT_EQ(server_.CountOf(kUploadPath), 0u);
}

// The whole road on the worker: collect, pack, upload; the server gets an archive holding the
// diagnosis and the installer's log.
TEST_F(DiagnosisUpload, StartedUploadDeliversTheArchive) {
  testing_support::PlaceArchivePlugin();
  testing_support::WriteText(base::GetProductTempPath(base::TempFolder::kRoot) / "kestrim_install.log", "install log");
  std::function<void()> work;
  sysinfo::DiagnosisContext context;
  context.start_worker = [&work](std::function<void()> w) { work = std::move(w); };
  sysinfo::SetDiagnosisContext(context);
  sysinfo::ResetDiagnosisRateLimit();
  const std::string remote = sysinfo::StartDiagnosisUpload();
  ASSERT_TRUE(work);
  work();
  sysinfo::SetDiagnosisContext({});
  const auto received = server_.Received(kUploadPath);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, std::string(kUploadPath) + "?remote_path=" + remote);
  const fs::path got = SandboxRootOfTest() / "received.7z";
  testing_support::WriteText(got, received[0].Part("file")->content);
  const auto entries = testing_support::ReadArchive(got);
  EXPECT_EQ(entries.count("diagnosis.log"), 1u);
  EXPECT_EQ(entries.at("[temp-install]kestrim_install.log"), "install log");
}

}  // namespace
