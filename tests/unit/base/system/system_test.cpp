/*
 * Unit tests for the system helpers: GUID text, the running module's path and elevation, writing a
 * registered resource to disk, running a program and capturing its output, and the clipboard
 * exception. The resource tests depend on entries registered during static initialization. The
 * signal test changes process-wide signal state and restores it before checking anything.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/system/capture_output.h"
#include "base/system/clipboard_error.h"
#include "base/system/guid.h"
#include "base/system/module.h"
#include "base/system/resource_file.h"
#include "platform/resources.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

using testing_support::ReadText;

TEST(SystemGuid, FormatAndRandomness) {
  // Uppercase hex in 8-4-4-4-12 groups, with the version digit fixed at 4 and the variant digit
  // one of 8, 9, A or B.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string guid = base::NewGuidString();
    EXPECT_TRUE(std::regex_match(guid, shape)) << guid;
    seen.insert(guid);
  }
  // A set keeps only distinct values, so a size of 100 means none of the 100 generated strings
  // repeated.
  EXPECT_EQ(seen.size(), 100u);
  // Bytes are written in order as uppercase pairs, with dashes after the 4th, 6th, 8th and 10th
  // byte.
  EXPECT_EQ(base::FormatGuid({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54,
                              0x32, 0x10}),
            "01234567-89AB-CDEF-FEDC-BA9876543210");
  EXPECT_EQ(base::FormatGuid({}), "00000000-0000-0000-0000-000000000000");
}

TEST(SystemModule, PathOfTheRunningExecutable) {
  const fs::path path = base::GetModuleFilePath();
  EXPECT_TRUE(path.is_absolute());
  // fs::equivalent compares the files the paths resolve to, so this holds even if the returned
  // path is spelled differently from the link's target.
  EXPECT_TRUE(fs::equivalent(path, "/proc/self/exe"));
  // Only the file name, without its folder, is returned; the test binary is named unit_base.
  EXPECT_EQ(base::GetModuleFileNameOnly(), "unit_base");
  // Elevation is judged by whether the effective user id is root.
  EXPECT_EQ(base::IsProcessElevated(), geteuid() == 0);
}

const unsigned char kPayload[] = {'7', 'z', 0, 1, 2, 3, 0xff};
// Entry 103 spans all seven payload bytes; entry 104 has begin equal to end, so it is registered
// but empty.
const platform::ResourceEntry kEntries[] = {{"TESTRES", 103, kPayload, kPayload + sizeof(kPayload)},
                                            {"TESTRES", 104, kPayload, kPayload}};
// Registration runs during static initialization, before any test. Each resource test asserts the
// result first, so a failed registration stops it early.
const bool kRegistered = platform::RegisterResources(kEntries, 2);

TEST(SystemResourceFile, WritesIntoNewFolderAndReplaces) {
  ASSERT_TRUE(kRegistered);
  // None of the folders under the sandbox exist yet, so the call must create them.
  const fs::path target = testing_support::SandboxRootOfTest() / "home/.cache/Quorvix/Kestrim/install-resources/7za.dll";
  EXPECT_EQ(base::ExtractResourceToFile("TESTRES", 103, target), 0);
  EXPECT_EQ(ReadText(target), std::string(kPayload, kPayload + sizeof(kPayload)));

  // An existing file, and a link planted under the name, are replaced, not written through.
  const fs::path victim = testing_support::SandboxRootOfTest() / "victim";
  std::ofstream(victim) << "keep";
  fs::remove(target);
  // The target name now points at another file. Extraction must replace the link itself and leave
  // that file's content unchanged.
  fs::create_symlink(victim, target);
  int fd = -1;
  // With the optional out-parameter, the caller also receives an open descriptor of the written
  // file.
  EXPECT_EQ(base::ExtractResourceToFile("TESTRES", 103, target, &fd), 0);
  EXPECT_EQ(ReadText(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadText(target).size(), sizeof(kPayload));
  ASSERT_GE(fd, 0);
  struct stat by_fd {}, by_name {};
  ASSERT_EQ(fstat(fd, &by_fd), 0);
  ASSERT_EQ(stat(target.c_str(), &by_name), 0);
  // Matching inodes by descriptor and by name show that the descriptor refers to the file now at
  // the target path.
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  close(fd);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(SystemResourceFile, NothingToWrite) {
  ASSERT_TRUE(kRegistered);
  const fs::path dir = testing_support::SandboxRootOfTest() / "out";
  // An empty path, an empty type, an unknown id and an empty resource all return 0 and create
  // nothing. None of them counts as an error.
  EXPECT_EQ(base::ExtractResourceToFile("TESTRES", 103, ""), 0);
  EXPECT_EQ(base::ExtractResourceToFile("", 103, dir / "a"), 0);
  EXPECT_EQ(base::ExtractResourceToFile("TESTRES", 999, dir / "b"), 0);
  EXPECT_EQ(base::ExtractResourceToFile("TESTRES", 104, dir / "c"), 0);  // empty resource
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c"));
  // A folder in the way is a failure with its native code.
  fs::create_directories(dir / "d" / "x");
  // The target is a non-empty directory, so no file can take its place and a nonzero code comes
  // back.
  EXPECT_NE(base::ExtractResourceToFile("TESTRES", 103, dir / "d"), 0);
}

TEST(SystemCaptureOutput, CollectsBothStreamsWithoutShell) {
  // Both streams go into one string in the order the child wrote them: out, err, more.
  EXPECT_EQ(base::RunAndCaptureOutput({"sh", "-c", "printf out; printf err >&2; printf more"}), "outerrmore");
  // Arguments are passed as they are: nothing is expanded.
  EXPECT_EQ(base::RunAndCaptureOutput({"echo", "$HOME; rm -rf /"}), "$HOME; rm -rf /\n");
  // A program that cannot be started, and an empty argument list, both yield an empty string.
  EXPECT_EQ(base::RunAndCaptureOutput({"/no/such/program"}), "");
  EXPECT_EQ(base::RunAndCaptureOutput({}), "");
  // 300000 bytes is far past the usual 64 KiB Linux pipe capacity. The output must therefore be
  // read while the child runs, or the child would block.
  std::string big = base::RunAndCaptureOutput({"head", "-c", "300000", "/dev/zero"});
  EXPECT_EQ(big.size(), 300000u);
}

TEST(SystemCaptureOutput, ChildStartsCleanOfOurSignalsAndDescriptors) {
  // An ignored signal, a blocked one and a descriptor without close-on-exec: none may reach it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD returns the lowest free descriptor at or above 97 and leaves close-on-exec clear on
  // it, so a plain exec would pass it on.
  const int leaked = fcntl(opened, F_DUPFD, 97);
  ::close(opened);
  ASSERT_GE(leaked, 97);

  // The child shell prints its blocked and ignored signal masks, then lists its open descriptors
  // on one line separated by spaces.
  const std::string out = base::RunAndCaptureOutput(
      {"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status; ls /proc/self/fd | tr '\\n' ' '"});

  ::close(leaked);
  // State is restored before any expectation runs, so later tests get the original mask and
  // SIGUSR2 disposition whatever the outcome.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  // Spaces on both sides keep, for example, 97 from matching inside 197. tr turns the final
  // newline into a space, so the last entry is covered too.
  EXPECT_EQ(out.find(" " + std::to_string(leaked) + " "), std::string::npos) << out;
}

TEST(SystemCaptureOutput, TimeOutKillsTheProgram) {
  const auto start = std::chrono::steady_clock::now();
  // Timing out returns an empty string even though the child had already printed "partial".
  EXPECT_EQ(base::RunAndCaptureOutput({"sh", "-c", "echo partial; exec sleep 30"}, std::chrono::milliseconds(200)), "");
  // Output closed but still running: also bounded.
  EXPECT_EQ(base::RunAndCaptureOutput({"sh", "-c", "exec sleep 30 >/dev/null 2>&1"}, std::chrono::milliseconds(200)), "");
  // Each child would sleep for 30 seconds, so finishing within 10 shows both were stopped at the
  // timeout rather than awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SystemClipboard, ExceptionCarriesMessageAndCode) {
  try {
    throw base::clipboard::ClipboardException("OpenClipboard fail", 5);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    // dynamic_cast to a reference throws std::bad_cast if e is another type. auto drops the
    // reference, so copy is a copy of the exception.
    const auto copy = dynamic_cast<const base::clipboard::ClipboardException&>(e);
    EXPECT_EQ(copy.error_code, 5);
  }
}

}  // namespace
