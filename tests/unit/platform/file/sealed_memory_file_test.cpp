// A sealed memory copy holds the whole file it was made from, whatever the source's offset, and
// nobody can change it once made: a program started from it runs.
#include "platform/file/sealed_memory_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/launch.h"
#include "tests/support/sandbox.h"
#include "tests/support/time_limit.h"

namespace {

namespace fs = std::filesystem;

TEST(SealedMemoryFile, ACopyHoldsTheWholeFileAndNothingChangesIt) {
  const fs::path source = testing_support::SandboxRootOfTest() / "source.bin";
  // More than a page, not a whole number of them.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::ofstream(source, std::ios::binary) << bytes;
  const platform::UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 4096, SEEK_SET), 4096);  // the copy starts at the start anyway

  const platform::UniqueFd copy = platform::SealedMemoryCopy("copy", file.get());
  ASSERT_TRUE(copy) << errno;
  EXPECT_TRUE(platform::ReadAll(copy.get(), bytes.size() + 1) == bytes);
  EXPECT_EQ(::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const platform::UniqueFd made = platform::SealedMemoryFile("made", bytes.data(), 5000);
  ASSERT_TRUE(made) << errno;
  EXPECT_TRUE(platform::ReadAll(made.get(), bytes.size()) == bytes.substr(0, 5000));

  for (const platform::UniqueFd* sealed : {&copy, &made}) {
    EXPECT_EQ(::pwrite(sealed->get(), "x", 1, 0), -1);
    EXPECT_EQ(::ftruncate(sealed->get(), 10), -1);
    EXPECT_EQ(::ftruncate(sealed->get(), 10'000'000), -1);
    EXPECT_EQ(::fcntl(sealed->get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), -1);
    // Nor through a descriptor of its own, as another process holding it would open it.
    const std::string link = "/proc/self/fd/" + std::to_string(sealed->get());
    const platform::UniqueFd writable(::open(link.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_FALSE(writable && ::write(writable.get(), "x", 1) == 1);
  }
}

TEST(SealedMemoryFile, AProgramStartsFromItsCopy) {
  const platform::UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell);
  const platform::UniqueFd copy = platform::SealedMemoryCopy("sh", shell.get());
  ASSERT_TRUE(copy) << errno;
  platform::process::LaunchOptions options;
  options.program = "sh";
  options.program_fd = copy.get();
  options.program_fd_inherited = false;
  options.args = {"-c", "exit 7"};
  options.standard_streams = platform::process::LaunchOptions::StandardStreams{};
  platform::process::LaunchResult started = platform::process::Launch(options);
  ASSERT_EQ(started.error, 0u);
  EXPECT_EQ(started.process.Wait(static_cast<uint32_t>(testing_support::TimeLeft().count())), 7u);
}

}  // namespace
