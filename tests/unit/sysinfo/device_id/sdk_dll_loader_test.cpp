// The device-id library loader: status codes, the ownership and mode rules, the parameters'
// JSON text and the record rules, against the test library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/log/logger.h"
#include "platform/load_guard.h"
#include "sysinfo/device_id/sdk_dll_loader.h"
#include "tests/fixtures/dovix/dovix_control.h"
#include "tests/support/text_file.h"
#include "tests/support/device_id/dovix_library.h"
#include "tests/support/sandbox.h"

namespace fs = std::filesystem;
using testing_support::DovixLibrary;

namespace {

fs::path Folder(const std::string& name) {
  const fs::path folder = testing_support::SandboxRootOfTest() / name;
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  return folder;
}

// The null folder is checked before anything else, by the plain load and by the init alike; a
// folder that exists but is empty and one that does not exist both count as a missing library, not
// as a failed load.
TEST(SdkDllLoader, StatusCodes) {
  SdkDllLoader loader;
  EXPECT_EQ(loader.LoadSdkLibrary(nullptr), SdkStatus::kNoFolder);
  EXPECT_EQ(loader.InitDeviceIdSdk("key", {}, 1, nullptr), SdkStatus::kNoFolder);
  // "": the running executable's folder, which holds no library.
  EXPECT_EQ(loader.LoadSdkLibrary(""), SdkStatus::kLibraryMissing);

  const fs::path empty = Folder("empty");
  EXPECT_EQ(loader.InitDeviceIdSdk("key", {}, 1, empty.c_str()), SdkStatus::kLibraryMissing);
  EXPECT_EQ(loader.InitDeviceIdSdk("key", {}, 1, (empty / "missing").c_str()), SdkStatus::kLibraryMissing);

  const fs::path text = Folder("text");
  // A file under the library's name with an allowed owner and mode, but not a shared object, gets
  // past the file checks and fails only in loading, so kLoadFailed rather than kLibraryMissing.
  std::ofstream(text / "dovix.dll") << "not a shared object";
  ::chmod((text / "dovix.dll").c_str(), 0644);
  EXPECT_EQ(loader.InitDeviceIdSdk("key", {}, 1, text.c_str()), SdkStatus::kLoadFailed);

  const fs::path no_init = Folder("no-init");
  DovixLibrary::Place(no_init, "dovix-without-init");
  // Loading succeeds here but the init export is absent, so the loader must also stay
  // uninitialised.
  EXPECT_EQ(loader.InitDeviceIdSdk("key", {}, 1, no_init.c_str()), SdkStatus::kNoInitExport);
  EXPECT_FALSE(loader.inited());
  // The numbers are part of the interface: they are logged and reported as they stand.
  EXPECT_EQ(static_cast<int>(SdkStatus::kNoInitExport), 5);
  EXPECT_EQ(static_cast<int>(SdkStatus::kNoFolder), 7);
}

// The loader names the library "/proc/self/fd/N": that N must stay taken while the library is
// loaded, or the next library loaded through a reused N (the archive plugin) is this one again.
TEST(SdkDllLoader, TheLoadedLibrarysDescriptorStaysTaken) {
  // After a successful load, every open descriptor of this process is resolved; the test passes if
  // any one of them still points at the library file. Entries that cannot be read give an empty
  // path and simply do not match.
  const fs::path folder = Folder("kept");
  DovixLibrary::Place(folder);
  SdkDllLoader loader;
  ASSERT_EQ(loader.LoadSdkLibrary(folder.c_str()), SdkStatus::kOk);
  bool held = false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == folder / "dovix.dll") held = true;
  }
  EXPECT_TRUE(held);
}

TEST(SdkDllLoader, FailingInitIsAskedAgainAndSuccessIsKept) {
  const fs::path folder = Folder("lib");
  DovixLibrary lib(DovixLibrary::Place(folder));
  // The test library is made to fail its init: the first call reports kInitFailed, calls "a1" once
  // and leaves no key or initialised state behind; the retry with the same arguments then
  // succeeds.
  lib.FailInit(1, 9);

  SdkDllLoader loader;
  EXPECT_EQ(loader.InitDeviceIdSdk("key-1", {{"GUID", "abc"}}, 1, folder.c_str()), SdkStatus::kInitFailed);
  EXPECT_FALSE(loader.inited());
  EXPECT_EQ(loader.app_key(), "");
  EXPECT_EQ(lib.Calls("a1"), 1);

  EXPECT_EQ(loader.InitDeviceIdSdk("key-1", {{"GUID", "abc"}}, 1, folder.c_str()), SdkStatus::kOk);
  EXPECT_EQ(lib.Calls("a1"), 2);
  EXPECT_EQ(lib.LastAppKey(), "key-1");
  // A one-entry map reaches the library as the JSON text that ParamsToJson builds.
  EXPECT_EQ(lib.LastParams(), R"({"GUID":"abc"})");
  EXPECT_EQ(lib.LastFlag(), 1);
  EXPECT_EQ(loader.app_key(), "key-1");

  // A second init with another key answers 0 without calling "a1".
  EXPECT_EQ(loader.InitDeviceIdSdk("key-2", {{"X", "y"}}, 0, nullptr), SdkStatus::kOk);
  // The folder argument is nullptr here yet the answer is kOk, not kNoFolder: once initialised,
  // the folder is never looked at again.
  EXPECT_EQ(lib.Calls("a1"), 2);
  EXPECT_EQ(loader.app_key(), "key-1");
}

TEST(SdkDllLoader, EmptyParametersSendTheEmptyText) {
  const fs::path folder = Folder("lib");
  DovixLibrary lib(DovixLibrary::Place(folder));
  SdkDllLoader loader;
  ASSERT_EQ(loader.InitDeviceIdSdk("key", {}, 0, folder.c_str()), SdkStatus::kOk);
  // Unlike ParamsToJson({}), which gives "{}", an empty map is sent as the empty text.
  EXPECT_EQ(lib.LastParams(), "");
  EXPECT_EQ(lib.LastFlag(), 0);
}

TEST(SdkDllLoader, DovixLoaderAlwaysUsesTheAnalyticsKey) {
  const fs::path folder = Folder("lib");
  DovixLibrary lib(DovixLibrary::Place(folder));
  // The caller's key "other" is replaced by the fixed key. The initialisation is still seen
  // through a second DovixSdkLoader() call, so it outlives the temporary used here.
  ASSERT_EQ(DovixSdkLoader().InitDeviceIdSdk("other", {}, 1, folder.c_str()), SdkStatus::kOk);
  EXPECT_EQ(lib.LastAppKey(), "7QIR0GUO3SYNN0GR");
  EXPECT_EQ(DovixSdkLoader().GetDeviceIdRecord().FirstId(), DOVIX_FIXTURE_FIRST_ID);
  // The Vorn loader shares the library but not the initialisation.
  EXPECT_FALSE(VornSdkLoader().inited());
}

TEST(SdkDllLoader, OnlyAWriteProtectedFileInAWriteProtectedFolderLoads) {
  struct Case {
    const char* name;
    mode_t folder_mode;
    mode_t file_mode;
    SdkStatus expected;
  } cases[] = {
      {"ok", 0755, 0644, SdkStatus::kOk},
      {"ok-private", 0700, 0600, SdkStatus::kOk},
      {"file-group-w", 0755, 0664, SdkStatus::kLoadFailed},
      {"file-other-w", 0755, 0646, SdkStatus::kLoadFailed},
      {"dir-group-w", 0775, 0644, SdkStatus::kLoadFailed},
      {"dir-other-w", 0757, 0644, SdkStatus::kLoadFailed},
  };
  // A write bit for group or others, on the file or on its folder, is enough to refuse; owner-only
  // modes such as 0700 and 0600 load. Each case gets a fresh loader and a folder of its own.
  for (const Case& c : cases) {
    const fs::path folder = Folder(c.name);
    DovixLibrary::Place(folder, "dovix", c.file_mode);
    ::chmod(folder.c_str(), c.folder_mode);
    SdkDllLoader loader;
    EXPECT_EQ(loader.LoadSdkLibrary(folder.c_str()), c.expected) << c.name;
    ::chmod(folder.c_str(), 0755);
  }
}

// A refused library is named in the log once per loader; a folder that the rules refuse but
// that holds no library only lacks it.
TEST(SdkDllLoader, ARefusalIsLoggedOnceAndAMissingLibraryIsNoRefusal) {
  // The logger has to run for the refusal to reach the install log; it is stopped before the log
  // is read back.
  base::GetAppLogger().Start("kestrim_install");
  const fs::path open = Folder("open");
  ::chmod(open.c_str(), 0777);
  SdkDllLoader loader;
  // Even in a folder with mode 0777, the absence of the library is reported first: there is no
  // refusal and no log line.
  EXPECT_EQ(loader.LoadSdkLibrary(open.c_str()), SdkStatus::kLibraryMissing);
  const fs::path library = DovixLibrary::Place(open);
  EXPECT_EQ(loader.LoadSdkLibrary(open.c_str()), SdkStatus::kLoadFailed);
  // Refused twice by the same loader, but the check on the log below expects the refusal line only
  // once.
  EXPECT_EQ(loader.LoadSdkLibrary(open.c_str()), SdkStatus::kLoadFailed);
  base::GetAppLogger().Stop();

  const std::string log = testing_support::ReadInstallLog();
  const std::string line = "device-id library " + library.string() + " not loaded: folder owned by ";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  // The mode is searched for only after the first refusal line, so it has to belong to that line.
  EXPECT_NE(log.find("with mode 0777", first), std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// A linked file, a linked folder, a FIFO and a directory under the library's name are each refused
// as kLoadFailed, never reported as missing; every kind gets its own loader.
TEST(SdkDllLoader, LinksAndOtherFileKindsAreRefused) {
  const fs::path real = Folder("real");
  DovixLibrary::Place(real);

  const fs::path link = Folder("link");
  fs::create_symlink(real / "dovix.dll", link / "dovix.dll");
  SdkDllLoader by_link;
  EXPECT_EQ(by_link.LoadSdkLibrary(link.c_str()), SdkStatus::kLoadFailed);

  const fs::path folder_link = testing_support::SandboxRootOfTest() / "folder-link";
  fs::create_directory_symlink(real, folder_link);
  SdkDllLoader by_folder_link;
  EXPECT_EQ(by_folder_link.LoadSdkLibrary(folder_link.c_str()), SdkStatus::kLoadFailed);

  const fs::path fifo = Folder("fifo");
  ASSERT_EQ(::mkfifo((fifo / "dovix.dll").c_str(), 0644), 0);
  SdkDllLoader by_fifo;
  EXPECT_EQ(by_fifo.LoadSdkLibrary(fifo.c_str()), SdkStatus::kLoadFailed);

  const fs::path dir = Folder("dir");
  fs::create_directory(dir / "dovix.dll");
  ::chmod((dir / "dovix.dll").c_str(), 0755);
  SdkDllLoader by_dir;
  EXPECT_EQ(by_dir.LoadSdkLibrary(dir.c_str()), SdkStatus::kLoadFailed);
}

TEST(SdkDllLoader, OwnerMustBeRootOrTheExecutablesOwner) {
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = 1234;
  // The pair lists the accepted owners: uid 1234 passes against {0, 1234}, fails against {0,
  // 1000}, and root (uid 0) passes either way. Mode 0664 fails even for root, because the group
  // can write.
  EXPECT_TRUE(platform::OwnedAndWriteProtected(st, {0, 1234}));
  EXPECT_FALSE(platform::OwnedAndWriteProtected(st, {0, 1000}));
  st.st_uid = 0;
  EXPECT_TRUE(platform::OwnedAndWriteProtected(st, {0, 1000}));
  st.st_mode = S_IFREG | 0664;
  EXPECT_FALSE(platform::OwnedAndWriteProtected(st, {0, 1000}));
}

TEST(SdkDllLoader, ParamsToJson) {
  EXPECT_EQ(SdkDllLoader::ParamsToJson({}), "{}");
  EXPECT_EQ(SdkDllLoader::ParamsToJson({{"GUID", "abc"}}), R"({"GUID":"abc"})");
  // Size check: 1 brace + 6 for "GUID" + 1 colon + 5 for "abc" + 1 brace = 14.
  EXPECT_EQ(SdkDllLoader::ParamsToJson({{"GUID", "abc"}}).size(), 14u);
  // Keys in byte order, written unescaped; values escaped.
  EXPECT_EQ(SdkDllLoader::ParamsToJson({{"b", "2"}, {"B", "1"}, {"a\"", "x\ty"}}), R"({"B":"1","a"":"x\ty","b":"2"})");
}

TEST(SdkDllLoader, EscapeJsonString) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"abc/123/澄岚", "abc/123/澄岚"},
      {std::string("a\tb\"c\x01", 6), "a\\tb\\\"c\\u0001"},
      {"\\", "\\\\"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {"\x1f\x0b", "\\u001F\\u000B"},
      {"\x7f\x80\xff/", "\x7f\x80\xff/"},
      // Without anything to escape the value goes out whole, NUL included.
      {std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
      // Otherwise the rewrite ends at the first NUL.
      {std::string("a\"\0\"b", 5), "a\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(SdkDllLoader::EscapeJsonString(c.in), c.out) << c.in;
}

TEST(SdkDllLoader, RecordIsAskedUntilItOnceArrives) {
  const fs::path folder = Folder("lib");
  DovixLibrary lib(DovixLibrary::Place(folder));
  SdkDllLoader loader;
  // Before initialisation: an empty record, "b" not asked.
  EXPECT_TRUE(loader.GetDeviceIdRecord().Empty());
  // Before init, the empty record comes back without "b" ever being called.
  EXPECT_EQ(lib.Calls("b"), 0);

  ASSERT_EQ(loader.InitDeviceIdSdk("key", {}, 1, folder.c_str()), SdkStatus::kOk);
  // With the read failing, the first call returns an empty record and does not cache it, so the
  // second call asks "b" again and gets the fixture identifiers.
  lib.FailRead(1);
  EXPECT_TRUE(loader.GetDeviceIdRecord().Empty());
  EXPECT_EQ(lib.Calls("b"), 1);
  const DeviceIdRecord record = loader.GetDeviceIdRecord();
  EXPECT_EQ(lib.Calls("b"), 2);
  EXPECT_EQ(record.FirstId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(record.SecondId(), DOVIX_FIXTURE_SECOND_ID);

  lib.SetIds("other", "other");
  // Once a record has arrived it is kept: later identifier changes in the library are not seen,
  // and "b" is not called again.
  EXPECT_EQ(loader.GetDeviceIdRecord().FirstId(), DOVIX_FIXTURE_FIRST_ID);
  EXPECT_EQ(lib.Calls("b"), 2);
}

TEST(SdkDllLoader, UnterminatedFieldsReadAsEmpty) {
  const fs::path folder = Folder("lib");
  DovixLibrary lib(DovixLibrary::Place(folder));
  lib.SetUnterminated(true);
  SdkDllLoader loader;
  ASSERT_EQ(loader.InitDeviceIdSdk("key", {}, 1, folder.c_str()), SdkStatus::kOk);
  const DeviceIdRecord record = loader.GetDeviceIdRecord();
  // A record with unterminated fields still counts as present; only its two identifiers read as
  // empty.
  EXPECT_FALSE(record.Empty());
  EXPECT_EQ(record.FirstId(), "");
  EXPECT_EQ(record.SecondId(), "");

  // Longest identifiers that fit: 36 and 32 characters.
  const unsigned char full[4] = {'a', 'b', 'c', 0};
  // A field is read up to its first NUL within the given length: "abc" with its NUL in 4 bytes
  // gives "abc", while the same bytes cut to 3 have no NUL and give "".
  EXPECT_EQ(RecordField(full, 4), "abc");
  EXPECT_EQ(RecordField(full, 3), "");
}

}  // namespace
