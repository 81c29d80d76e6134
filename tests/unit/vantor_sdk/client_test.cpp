// The analytics client: the final parameter map and who wins, the counters in their INI files,
// the UTF-8 check, the INI layout, the start in debug and quiet mode, the debug log's folder, the
// exported API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/system/module.h"
#include "platform/folders.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "tests/support/time_limit.h"
#include "vantor_sdk/src/report/transport_mgr/transport_mgr.h"
#include "vantor_sdk/src/report/utils/ini_cache.h"
#include "vantor_sdk/src/report/utils/ini_file.h"
#include "vantor_sdk/src/report/utils/log/log.h"
#include "vantor_sdk/src/report/utils/vantorutils.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

namespace fs = std::filesystem;
using Params = std::map<std::string, std::string>;

// IniPath builds file names from this key, so it must match the key UseKey installs.
constexpr char kAppKey[] = "CLIENTTESTKEY001";

// The using-declaration makes PrepareParams callable from the tests, so they can build the
// parameter map without sending a report.
struct Client : VantorClient {
  using VantorClient::PrepareParams;
};

using testing_support::ReadText;

// Not empty, ends with a line end, and no LF without its CR.
bool EndsEveryLineInCrLf(const std::string& text) {
  // An empty text fails here, as does one whose last line has no CR LF.
  if (!text.ends_with("\r\n")) return false;
  // Every LF must follow a CR, and an LF at position 0 has no byte before it, so it fails.
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return false;
  }
  return true;
}

// Per-user app data folder, then a fixed subfolder, the given folder, and the key with ".ini". The
// tests use VantorConfig for the logid counters, one section per executable, and DtConfig for the
// seq_time timestamp.
fs::path IniPath(const char* folder, const std::string& key = kAppKey) {
  return platform::FolderPath(platform::Folder::kUserAppData) / "Quorvix" / folder / (key + ".ini");
}

// Installs a config whose key names the INI files and whose database lies in the test's sandbox.
// An empty key is passed to test the case with no file.
void UseKey(const std::string& key = kAppKey) {
  VantorConfig config;
  config.app_key = key;
  config.db_path = (testing_support::SandboxRootOfTest() / "db").string();
  Vantor::SetConfigInForce(config);
}

// Precedence traced: event values are overwritten by common values ("from" becomes "common"),
// fixed keys overwrite both ("seq" becomes "0"), and getters overwrite all ("A3" becomes
// "getter"). The 18 keys are the 5 event keys, c and A3 from the common map, 10 fixed keys new to
// the map (event_code among them), and g from a getter.
TEST(VantorClientParams, FixedKeysInOrderCommonOverEventGettersOverAll) {
  UseKey();
  VantorClient::set_common_params({{"from", "common"}, {"seq", "common"}, {"A3", "caller"}, {"c", "1"}});
  VantorClient::set_common_param_getters({{"A3", [] { return std::string("getter"); }},
                                          {"event_code", [] { return std::string("g"); }},
                                          {"g", [] { return std::string("\xC4\xE3"); }}});
  const Params p = Client::PrepareParams(
      "ev", {{"event_time", "x"}, {"seq", "x"}, {"from", "event"}, {"e", "\xC3\xA9"}, {"A67", "x"}}, 1700000000123);

  const std::string& id = VantorClient::VantorDeviceId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(p.at("e"), "\xC3\xA9");
  EXPECT_EQ(p.at("c"), "1");
  EXPECT_EQ(p.at("from"), "common");  // a common value wins over the event's
  EXPECT_EQ(p.at("seq"), "0");        // the fixed keys win over both
  EXPECT_EQ(p.at("event_time"), "1700000000123");
  EXPECT_EQ(p.at("A34"), "1700000000123");
  EXPECT_EQ(p.at("log_version"), "1.1.2.3");
  EXPECT_EQ(p.at("log_id").size(), 36u);
  EXPECT_EQ(p.at("report_count"), "0");
  EXPECT_EQ(p.at("platform"), "win");
  EXPECT_EQ(p.at("A99"), "Y");
  EXPECT_EQ(p.at("A100"), "1");
  EXPECT_EQ(p.at("A88"), "0");
  EXPECT_EQ(p.at("A67"), base::GetModuleFileNameOnly());
  EXPECT_EQ(p.at("A50"), id);          // copied before the getters ran
  EXPECT_EQ(p.at("A3"), "getter");     // a getter overrides everything
  EXPECT_EQ(p.at("event_code"), "g");
  EXPECT_EQ(p.at("g"), "你");          // getter values are UTF-8 checked too
  EXPECT_EQ(VantorClient::common_params().at("A3"), "caller");  // kept, but never sent
  EXPECT_EQ(p.size(), 18u);  // 5 event keys, 2 more common ones, 10 more fixed ones, 1 more getter
}

// A common map without A3 gets the device id added under A3. After the second call, "k" holds the
// new value.
TEST(VantorClientParams, DeviceIdAddedToCommonParamsWhenMissing) {
  VantorClient::set_common_params({{"k", "v"}});
  EXPECT_EQ(VantorClient::common_params().at("A3"), VantorClient::VantorDeviceId());
  VantorClient::set_common_params({{"k", "w"}});
  EXPECT_EQ(VantorClient::common_params().at("k"), "w");
}

// This executable's section held logid=41, so the first report sends A100 = 42 and writes 42 back,
// and the second sends 43. The other section stays byte for byte. seq counts 0, then 1, within the
// run.
TEST(VantorClientCounters, SeqAndLogIdGoOnAcrossReportsAndRuns) {
  UseKey();
  const std::string exe = base::GetModuleFileNameOnly();
  // What an earlier run of this executable left behind, with a section of another one.
  fs::create_directories(IniPath("VantorConfig").parent_path());
  std::ofstream(IniPath("VantorConfig"), std::ios::binary) << "[Other.exe]\r\nlogid=7\r\n[" << exe
                                                            << "]\r\nlogid=41\r\n";
  const Params first = Client::PrepareParams("a", {}, 1);
  EXPECT_EQ(ReadText(IniPath("VantorConfig")), "[Other.exe]\r\nlogid=7\r\n[" + exe + "]\r\nlogid=42\r\n");
  EXPECT_FALSE(fs::exists(IniPath("DtConfig")));  // the seq_time value is written from the next report on
  const Params second = Client::PrepareParams("b", {}, 2);
  EXPECT_EQ(first.at("seq"), "0");
  EXPECT_EQ(second.at("seq"), "1");
  EXPECT_EQ(first.at("A100"), "42");
  EXPECT_EQ(second.at("A100"), "43");
  EXPECT_NE(first.at("log_id"), second.at("log_id"));
  EXPECT_EQ(ReadText(IniPath("DtConfig")), "[seq_time]\r\ntimestamp=0\r\n");
}

// Three reports in, DtConfig keeps its inode and mtime because its timestamp stays 0.
// VantorConfig, whose logid rises with each report, is replaced.
TEST(VantorClientCounters, OnlyAFileWhoseValuesChangedIsRewritten) {
  UseKey();
  Client::PrepareParams("a", {}, 1);
  Client::PrepareParams("b", {}, 2);
  const auto identity = [](const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0) << file;
    // Inode and nanosecond mtime together identify one particular write of the file.
    return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
  };
  const auto seq_time = identity(IniPath("DtConfig"));
  const auto log_id = identity(IniPath("VantorConfig"));
  Client::PrepareParams("c", {}, 3);
  // A rewrite is a new file renamed into place: another inode.
  EXPECT_EQ(identity(IniPath("DtConfig")), seq_time);
  EXPECT_NE(identity(IniPath("VantorConfig")), log_id);
  EXPECT_EQ(ReadText(IniPath("DtConfig")), "[seq_time]\r\ntimestamp=0\r\n");
}

// Four threads make 200 reports in all. Sorted, their A100 values must be exactly 1 through 200,
// so no logid was handed out twice or skipped.
TEST(VantorClientCounters, ConcurrentReportsNeverShareALogId) {
  UseKey();
  std::vector<std::string> ids(200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = t; i < 200; i += 4) ids[i] = Client::PrepareParams("c", {}, 1).at("A100");
    });
  }
  for (auto& th : threads) th.join();
  // Sorted as numbers, because as text "10" would come before "9".
  std::sort(ids.begin(), ids.end(), [](auto& a, auto& b) { return std::stoll(a) < std::stoll(b); });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(ids[i], std::to_string(i + 1));
}

// With an empty key the logid still starts at 1 but no file path is set. Switching to a real key
// then yields that key's path, so the empty path was not kept.
TEST(VantorClientCounters, NoAppKeyKeepsNoFileAndDoesNotPinTheEmptyPath) {
  UseKey("");
  EXPECT_EQ(Client::PrepareParams("a", {}, 1).at("A100"), "1");
  EXPECT_TRUE(Vantor::LogIdIniPath().empty());
  UseKey();
  EXPECT_EQ(Vantor::LogIdIniPath(), IniPath("VantorConfig"));
}

// KESTRIM_ANSI_CODEPAGE names the fallback code page. Valid UTF-8 passes unchanged, and anything
// else is converted from that code page. Text that converts to nothing becomes the fixed marker
// string.
TEST(VantorClientText, Utf8CheckAndAnsiFallback) {
  setenv("KESTRIM_ANSI_CODEPAGE", "GBK", 1);
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC0\x80", "\xC0\x80"},                          // overlong leads 0xC0/0xC1 pass
      {"\xC4\xE3\xBA\xC3", "你好"},                      // GBK bytes become UTF-8
      {std::string("\x00\xFF", 2), "Invalid UTF-8 String"},  // converts to nothing
      {"\xED\xA0\x80", "\xE9\xA0\x8E\xE2\x82\xAC"},       // a surrogate is no UTF-8, but GBK text
  };
  for (const auto& c : cases) EXPECT_EQ(Vantor::utils::EnsureUtf8(c.in), c.out) << c.in;

  // length() counts code points: one each for the 1-, 2-, 3- and 4-byte sequences, so 4.
  Vantor::utils::Utf8String s("a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80");
  EXPECT_EQ(s.length(), 4u);
  // A lead byte above F4 is refused with invalid_argument, and the failed assignment leaves the
  // object unchanged.
  EXPECT_THROW(s = "\xF5\x80\x80\x80", std::invalid_argument);
  EXPECT_EQ(s.length(), 4u);  // the previous value stays
  EXPECT_FALSE(Vantor::utils::Utf8String::IsValid("\xE4\xBD"));  // cut off
  // A four-byte sequence above the Unicode maximum is refused too.
  EXPECT_FALSE(Vantor::utils::Utf8String::IsValid("\xF4\x90\x80\x80"));
}

// Reading: section and key names match without regard to case, values are trimmed and unquoted,
// and a value is cut to kIniValueRoom. Writing: an existing key is rewritten in place with the
// caller's spelling, a new key goes after the section's last entry (before the blank line), and an
// unknown section is appended at the end, all with CR LF.
TEST(IniLayout, ReadAndWriteLikeTheWindowsProfileFunctions) {
  using Vantor::utils::IniApplyValues;
  using Vantor::utils::IniFindValue;
  const std::string text = "; note\r\n[Sec]\r\n Key = \"quoted\" \r\nother=1\r\n\r\n[Next]\r\nkey=2\r\n";
  EXPECT_EQ(IniFindValue(text, "sec", "KEY"), "quoted");
  EXPECT_EQ(IniFindValue(text, "next", "key"), "2");
  EXPECT_EQ(IniFindValue(text, "Sec", "missing"), std::nullopt);
  // Bare LF line ends are read as well.
  EXPECT_EQ(IniFindValue("[s]\nk=" + std::string(300, 'x') + "\n", "s", "k")->size(), Vantor::utils::kIniValueRoom);

  EXPECT_EQ(IniApplyValues("", {{"s", {{"k", "v"}}}}), "[s]\r\nk=v\r\n");
  EXPECT_EQ(IniApplyValues(text, {{"SEC", {{"key", "9"}, {"new", "n"}}}, {"Third", {{"a", "b"}}}}),
            "; note\r\n[Sec]\r\nkey=9\r\nother=1\r\nnew=n\r\n\r\n[Next]\r\nkey=2\r\n[Third]\r\na=b\r\n");
}

// A link the user put in the file's place is neither followed nor replaced.
TEST(IniLayout, ALinkInPlaceOfTheFileIsLeftAlone) {
  // A symlink at the INI path is refused both ways: the read finds no value, and the write returns
  // false. Neither the target nor the link changes.
  const fs::path dir = testing_support::SandboxRootOfTest() / "ini";
  fs::create_directories(dir);
  std::ofstream(dir / "target") << "[s]\r\nk=secret\r\n";
  fs::create_symlink(dir / "target", dir / "a.ini");
  EXPECT_EQ(Vantor::utils::IniReadValue(dir / "a.ini", "s", "k"), std::nullopt);
  EXPECT_FALSE(Vantor::utils::IniWriteValues(dir / "a.ini", {{"s", {{"k", "1"}}}}));
  EXPECT_EQ(ReadText(dir / "target"), "[s]\r\nk=secret\r\n");
  EXPECT_TRUE(fs::is_symlink(dir / "a.ini"));
}

// Sends the debug log into the sandbox and prepares a config with a sandbox database. TearDown
// stops the transport manager after each test.
class VantorClientStart : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path = testing_support::SandboxRootOfTest() / "exe" / "vantor_report.log";
    fs::create_directories(log_path.parent_path());
    Vantor::Logger::SetPathForTest(log_path);
    config.app_key = "7QIR0GUO3SYNN0GR";
    config.db_path = (testing_support::SandboxRootOfTest() / "db").string();
    fs::create_directories(config.db_path);
  }
  void TearDown() override { TransportMgr::Instance().Stop(); }

  // Polls up to 300 times at 10 ms, about three seconds, because lines may appear in the file
  // after the call that causes them has returned.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (ReadText(log_path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path log_path;
  VantorConfig config;
};

// Debug mode swaps the configured key for a fixed debug key, which then names the INI files. The
// log must hold the start line first, then the init line with the db path, then the device id
// line.
TEST_F(VantorClientStart, DebugModeUsesTheDebugKeyAndWritesTheDebugLog) {
  config.debug = true;
  VantorClient::InitSDK(config);
  EXPECT_EQ(VantorClient::config().app_key, "QXWHTRMKNPA58273");
  EXPECT_EQ(VantorClient::config().db_path, config.db_path);
  EXPECT_EQ(Vantor::LogIdIniPath(), IniPath("VantorConfig", "QXWHTRMKNPA58273"));
  EXPECT_TRUE(fs::is_directory(IniPath("DtConfig", "QXWHTRMKNPA58273").parent_path()));
  VantorClient::set_common_params({});
  ASSERT_TRUE(WaitForLog("Live Debug Device Id: "));
  const std::string log = ReadText(log_path);
  const std::size_t start = log.find("[Info][log.cpp:Vantor::Logger::Start@:");
  const std::size_t init = log.find("sdk init debug:true, db path:" + config.db_path);
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_LT(log.find("] Start..."), init);
  // Each line names its function as "Class::Method".
  EXPECT_NE(log.find("[Info][vantor_client.cpp:VantorClient::InitSDK@:"), std::string::npos) << log;
  EXPECT_LT(init, log.find("Live Debug Device Id: " + VantorClient::VantorDeviceId()));
  // The first line is the start line; every line ends in CR LF.
  EXPECT_EQ(log.find("\r\n"), log.find("Start...") + 8);
  EXPECT_TRUE(EndsEveryLineInCrLf(log)) << log;
}

// Without debug the configured key is kept, and no log file appears within 50 ms.
TEST_F(VantorClientStart, QuietModeCreatesNoLog) {
  VantorClient::InitSDK(config);
  VantorClient::set_common_params({});
  EXPECT_EQ(VantorClient::config().app_key, "7QIR0GUO3SYNN0GR");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(log_path));
}

// FormatLine: a 23-character prefix, checked here only by its length, then thread id, level name
// (3 is Error, 2 is Warn), file name without its folders, function and line, then the message
// bytes unchanged.
TEST(VantorDebugLog, LineFormatCutsAndRotation) {
  Vantor::LogRecord r;
  r.level = 3;
  r.file = "C:\\src\\report\\client.cpp";
  r.function = "F";
  r.line = 12;
  r.thread_id = 77;
  r.message = "m é";
  const std::string line = Vantor::Logger::FormatLine(r);
  EXPECT_EQ(line.substr(23), " [tid=77][Error][client.cpp:F@:12] m é");
  r.file = "plain.cpp";
  r.level = 2;
  EXPECT_NE(Vantor::Logger::FormatLine(r).find("[Warn][plain.cpp:F@"), std::string::npos);

  const fs::path path = testing_support::SandboxRootOfTest() / "exe" / "vantor_report.log";
  fs::create_directories(path.parent_path());
  Vantor::Logger::SetPathForTest(path);
  // With a 2000-byte limit, the 2100-byte message forces a rotation. The file, holding the start
  // line and that line, replaces the old backup, and the next write begins a fresh file with no
  // start line. The 400-character function name is cut to 259.
  Vantor::Logger::SetRotateBytesForTest(2000);
  std::ofstream(path.string() + ".bak") << "old backup";
  Vantor::Logger& logger = Vantor::Logger::Instance();
  logger.Write(1, "f.cpp", std::string(400, 'n'), 1, 1, std::string(2100, 'x'));
  testing_support::WaitUntil([&] { return ReadText(path.string() + ".bak") != "old backup"; });
  const std::string backup = ReadText(path.string() + ".bak");
  EXPECT_NE(backup.find("Start..."), std::string::npos);
  EXPECT_TRUE(EndsEveryLineInCrLf(backup)) << backup;
  EXPECT_NE(backup.find(std::string(259, 'n') + "@:1]"), std::string::npos);  // names cut to 259
  EXPECT_EQ(backup.find(std::string(260, 'n')), std::string::npos);
  logger.Write(1, "f.cpp", "g", 2, 1, "after");
  testing_support::WaitUntil([&] { return ReadText(path).find("after") != std::string::npos; });
  EXPECT_EQ(ReadText(path).substr(0, 23).size(), 23u);
  EXPECT_EQ(ReadText(path).find("Start..."), std::string::npos);  // a fresh file after the rotation
}

// The debug log goes only into a folder root alone can change, judged from "/" (here from the
// sandbox root) and held at the start: a folder others may write, a folder below one, and a link
// in place of the folder get nothing, not even through the link. A held folder moved away and
// replaced by a link after the start still gets the writes and the rotation, the link nothing.
TEST(VantorDebugLog, WrittenOnlyIntoAHeldFolderRootAloneCanChange) {
  const fs::path root = testing_support::SandboxRootOfTest() / "logs";
  for (const char* folder : {"own", "open", "target"}) fs::create_directories(root / folder);
  fs::create_directories(root / "open/own");
  // Sandbox root, own, target and open/own get 0755. "open" gets every permission bit, making it
  // writable by others.
  for (const char* folder : {"", "own", "target", "open/own"}) fs::permissions(root / folder, fs::perms(0755));
  fs::permissions(root / "open", fs::perms::all);
  fs::create_directory_symlink(root / "target", root / "link");
  const auto files_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    const char* folder;
    bool written;
    std::vector<std::string> before;  // what the folder holds of its own
  };
  // Only "own" is written. "open" keeps just its subfolder, and "open/own" stays empty because its
  // parent is open. "link" writes nothing, and neither does the target it points to.
  const Case cases[] = {{"own", true, {}}, {"open", false, {"own"}}, {"open/own", false, {}}, {"link", false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // why() is empty exactly when writing() is true, and explains the refusal otherwise.
    Vantor::LogFile file(root / c.folder / "vantor_report.log");
    EXPECT_EQ(file.writing(), c.written) << file.why();
    EXPECT_EQ(file.why().empty(), c.written) << file.why();
    file.Append("first\r\n");
    file.Rotate();
    file.Append("fresh\r\n");
    if (c.written) {
      EXPECT_EQ(ReadText(root / c.folder / "vantor_report.log.bak"), "first\r\n");
      EXPECT_EQ(ReadText(root / c.folder / "vantor_report.log"), "fresh\r\n");
    } else {
      EXPECT_EQ(files_in(root / c.folder), c.before);
    }
  }
  EXPECT_EQ(files_in(root / "target"), std::vector<std::string>{});

  Vantor::LogFile held(root / "own" / "vantor_report.log");
  ASSERT_TRUE(held.writing()) << held.why();
  held.Append("before\r\n");
  // The folder is moved and a link is put in its place. The held file keeps writing and rotating
  // inside the moved folder, and the link's target stays empty.
  fs::rename(root / "own", root / "moved");
  fs::create_directory_symlink(root / "target", root / "own");
  held.Append("after\r\n");
  held.Rotate();
  held.Append("rotated\r\n");
  // "fresh" was still in the file from the loop's case for "own", so the backup holds it ahead of
  // "before" and "after".
  EXPECT_EQ(ReadText(root / "moved/vantor_report.log.bak"), "fresh\r\nbefore\r\nafter\r\n");
  EXPECT_EQ(ReadText(root / "moved/vantor_report.log"), "rotated\r\n");
  EXPECT_EQ(files_in(root / "target"), std::vector<std::string>{});
}

// Runs nm on the built executable and expects each client API name among its defined dynamic text
// symbols (type T).
TEST(VantorClientExports, TheClientApiIsExportedByName) {
  const fs::path exe = testing_support::BinPath("KestrimInstaller.exe");
  ASSERT_TRUE(fs::exists(exe)) << exe;
  const std::string command = "nm -D --defined-only -C '" + exe.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  for (const char* name :
       {"VantorClient::InitSDK(", "VantorClient::UninitSDK(", "VantorClient::set_common_params(",
        "VantorClient::set_common_param_getters(", "VantorClient::Report(", "VantorClient::config(",
        "VantorClient::common_params[", "VantorClient::common_param_getters[", "VantorClient::VantorDeviceId[",
        "VantorClient::PrepareParams("}) {
    EXPECT_NE(out.find(std::string(" T ") + name), std::string::npos) << name;
  }
}

}  // namespace
