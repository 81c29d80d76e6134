// A diagnosis asked for through the feedback link's service, end to end against
// kestrim-demo-services: the link opens, the clipboard gets the remote path, the worker packs
// the product's logs and the demo's diagnosis service keeps the archive and lists it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "base/paths/product_paths.h"
#include "platform/clipboard.h"
#include "sysinfo/diagnosis/diagnosis_context.h"
#include "sysinfo/diagnosis/diagnosis_upload.h"
#include "tests/support/diagnosis/diagnosis_fixture.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using testing_support::ReadText;

TEST(DemoDiagnosis, FeedbackLinkUploadsTheArchive) {
  const fs::path data = testing_support::SandboxRootOfTest() / "services";
  testing_support::ChildProcess services(testing_support::BinPath("kestrim-demo-services").string(),
                                         {"--data", data.string()});
  const auto line = services.ReadLine(20s);
  ASSERT_TRUE(line) << "demo services did not start";
  const json addresses = json::parse(*line);
  // The upload's host and CA bundle come from the demo services' first output line and must be in
  // the environment before the diagnosis code runs.
  setenv("KESTRIM_DIAGNOSIS_HOST", addresses.at("api_host").get<std::string>().c_str(), 1);
  setenv("KESTRIM_CA_BUNDLE", addresses.at("ca_bundle").get<std::string>().c_str(), 1);

  base::ProductPaths::Instance().Init("Kestrim");
  testing_support::PlaceArchivePlugin();
  testing_support::WriteText(base::GetProductTempPath(base::TempFolder::kRoot) / "kestrim_install.log",
                             "setup failed, exit code 5\n");
  std::vector<std::string> opened;
  std::function<void()> work;
  sysinfo::DiagnosisContext context;
  context.device_id = [] { return std::string("00112233445566778899aabbccddeeff"); };
  // The five run codes reappear in the clipboard text traced below.
  context.run_codes = [] { return sysinfo::RunCodes{3, 5, 0, 0, 0}; };
  context.open_link = [&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  // The worker body is only stored here, so the clipboard can be checked before packing and
  // uploading run, on this thread.
  context.start_worker = [&work](std::function<void()> w) { work = std::move(w); };
  sysinfo::SetDiagnosisContext(context);
  std::string clipboard;
  platform::SetClipboardWriter([&clipboard](const std::string& text) {
    clipboard = text;
    return 0;
  });

  // The link must be opened exactly once and a worker handed over before anything is packed.
  sysinfo::OpenUrlAndCopyDiagnosis("https://127.0.0.1/group", true);
  ASSERT_EQ(opened, std::vector<std::string>{"https://127.0.0.1/group"});
  ASSERT_TRUE(work);
  const std::string prefix = "Diagnosis Path: ";
  ASSERT_EQ(clipboard.rfind(prefix, 0), 0u);
  // The remote path is the first clipboard line after the prefix, e.g. "Diagnosis Path:
  // a/b\ncode-…" gives "a/b".
  const std::string remote = clipboard.substr(prefix.size(), clipboard.find('\n') - prefix.size());
  // RunCodes{3, 5, 0, 0, 0} is written as "code-3" followed by "-d0-5", "-d1-0", "-d2-0" and
  // "-d3-0".
  EXPECT_NE(clipboard.find("\ncode-3-d0-5-d1-0-d2-0-d3-0"), std::string::npos) << clipboard;
  work();  // the pack-and-upload worker's body
  // Both hooks are reset before the wait so nothing later in the process writes to this test's
  // captured locals.
  platform::SetClipboardWriter(nullptr);
  sysinfo::SetDiagnosisContext({});

  std::string uploads;
  // The services write uploads.log on their own time: it is polled every 50 ms for up to 10 s
  // until it is non-empty.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (uploads = ReadText(data / "uploads.log")).empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(uploads.empty());
  // Only the first line is parsed, as one JSON record per upload.
  const json upload = json::parse(uploads.substr(0, uploads.find('\n')));
  EXPECT_EQ(upload.at("remote_path"), remote);
  const auto& entries = upload.at("entries");
  EXPECT_NE(std::find(entries.begin(), entries.end(), "diagnosis.log"), entries.end()) << upload.dump();
  // The install log from the temp root is stored under a "[temp-install]" prefix and must come out
  // of the archive byte for byte.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[temp-install]kestrim_install.log"), entries.end());
  EXPECT_EQ(testing_support::ReadArchive(upload.at("file").get<std::string>()).at("[temp-install]kestrim_install.log"),
            "setup failed, exit code 5\n");
}

}  // namespace
