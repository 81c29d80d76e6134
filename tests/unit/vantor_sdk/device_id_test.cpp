// The analytics device id of a process: computed once from the machine id, kept in the
// interactive user's profile, the same for every process and thread.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sysinfo/machine_id.h"
#include "sysinfo/machine_id_shared.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadText;

TEST(DeviceId, ThirtyTwoLowerCaseHexCharactersComputedOnce) {
  const std::string& id = VantorClient::VantorDeviceId();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&VantorClient::VantorDeviceId(), &id);
  EXPECT_EQ(DeviceIdText(), id);
  // Computed with the profile of the interactive user, which now holds it.
  EXPECT_NE(ReadText(ZVMacID::DefaultProfilePath()).find("config1=" + id + "\r\n"), std::string::npos);
  // Under a sandbox the shared state is a file of the sandbox, held while the process runs.
  const fs::path shared = ZVMacID::SharedIdStateName();
  EXPECT_EQ(shared.string().rfind(testing_support::SandboxRootOfTest().string(), 0), 0u);
  EXPECT_TRUE(fs::exists(shared));
}

TEST(DeviceId, TwoProcessesGetTheSameId) {
  // Two children of this program start together; neither has the id yet.
  int pipes[2][2];
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      const std::string& id = VantorClient::VantorDeviceId();
      const bool ok = write(pipes[i][1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
      _exit(ok ? 0 : 1);
    }
    close(pipes[i][1]);
  }
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    char buffer[64] = {};
    const ssize_t got = read(pipes[i][0], buffer, sizeof buffer);
    close(pipes[i][0]);
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32);
    ids.insert(std::string(buffer, 32));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(VantorClient::VantorDeviceId(), *ids.begin());
}

TEST(DeviceId, ConcurrentFirstCallersAgree) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = VantorClient::VantorDeviceId(); });
  for (auto& t : threads) t.join();
  for (const auto& id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_EQ(seen[0].size(), 32u);
}

}  // namespace
