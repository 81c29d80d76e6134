// Query round trips between two processes: this one asks, a kestrim-ipc-peer answers.
//
//   build/bin/bench_ipc [queries]      (default 2000; runs in a fresh sandbox root)
//
// Prints round trips per second and the 50th and 99th percentile latency.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/ipc/ipc_layer.h"
#include "base/ipc/query.h"
#include "base/system/module.h"

// Passed to posix_spawn below, so the peer inherits this process's environment, including the
// KESTRIM_SYSROOT set before the spawn.
extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  // atoi gives 0 for text that is not a number, and max lifts that and any negative count to 1, so
  // "abc" or "-5" runs one query.
  const int queries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;

  std::string root = (fs::temp_directory_path() / "kestrim-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place through data(), so root then holds the created folder's
  // name; the peer shares this root through the environment.
  if (mkdtemp(root.data()) == nullptr) return 1;
  setenv("KESTRIM_SYSROOT", root.c_str(), 1);

  const std::string peer = (base::GetModuleFilePath().parent_path() / "kestrim-ipc-peer").string();
  // The peer's --count equals the number of queries asked below.
  std::vector<std::string> args = {peer,    "answer", "--as",    "Assistant", "--query", "1",
                                   "--reply", "{\"ok\":true}", "--count", std::to_string(queries),
                                   "--timeout-ms", "600000"};
  std::vector<char*> argv_peer;
  // These pointers point into the strings in args, so args must stay alive and unchanged until
  // posix_spawn returns.
  for (std::string& a : args) argv_peer.push_back(a.data());
  argv_peer.push_back(nullptr);
  // The peer prints every query it answers; only the figures belong in the output.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, peer.c_str(), &quiet, nullptr, argv_peer.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    std::fprintf(stderr, "cannot start %s\n", peer.c_str());
    return 1;
  }
  const bool global = base::IsProcessElevated();
  // Waits at most 500 polls of 10 ms, about 5 s, for the peer. If it never listens, the loop just
  // ends and the queries go ahead anyway.
  for (int i = 0; i < 500 && !ipc::PeerListening(ipc::kAssistant, global); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  IpcInit(ipc::kInstaller);
  std::vector<double> latencies_us;
  latencies_us.reserve(static_cast<std::size_t>(queries));
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < queries; ++i) {
    const auto t0 = Clock::now();
    const ipc::IpcQueryResult result = IpcQuery(ipc::kAssistant, 1, i, 5000);
    const auto t1 = Clock::now();
    // A failed query still adds its latency, so the percentiles include failures.
    if (result.status != 0) ++failures;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  IpcUninit();

  std::sort(latencies_us.begin(), latencies_us.end());
  auto percentile = [&](double p) {
    // Nearest lower rank: the index is p·(n−1) rounded down, so with 2000 samples p99 reads index
    // 1979. queries is at least 1, so size()−1 cannot wrap.
    const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies_us.size() - 1));
    return latencies_us[index];
  };
  std::printf("ipc query round trips: %d (%d failed)\n", queries, failures);
  std::printf("round trips per second: %.0f\n", queries / seconds);
  std::printf("latency p50: %.0f us, p99: %.0f us, max: %.0f us\n", percentile(0.50), percentile(0.99),
              latencies_us.back());

  int status = 0;
  // The root is removed only after the peer, which was started in it, has exited.
  waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(root, ec);
  return failures == 0 ? 0 : 1;
}
