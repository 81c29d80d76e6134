// Downloads a large file from a loopback server that caps each connection, with our
// downloader, with `aria2c -x8 -s8` and with `curl`, and prints each one's wall time,
// throughput and peak memory, and the ratios against ours.
//
//   bench_download [--size-mib 1024] [--cap-mib 20] [--threads 8]
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/measure.h"
#include "kits/downloader/teemo.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int Fetch(const std::string& url, const std::string& target, int threads) {
  teemo::Teemo downloader;
  downloader.SetThreadNum(threads);
  const teemo::Result result = downloader.Start(url, target, nullptr).get();
  if (result != teemo::SUCCESSED) std::fprintf(stderr, "download failed: %s\n", teemo::GetResultString(result));
  return result == teemo::SUCCESSED ? 0 : 1;
}

std::optional<std::string> Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find(':', start), rest.size());
    const fs::path candidate = fs::path(rest.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--fetch") == 0) return Fetch(argv[2], argv[3], std::atoi(argv[4]));

  long size_mib = 1024, cap_mib = 20;
  int threads = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--cap-mib") == 0) cap_mib = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
  }
  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-download-{}", getpid());
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (long i = 0; i < size_mib; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  const std::size_t size = static_cast<std::size_t>(size_mib) << 20;
  const std::size_t cap = static_cast<std::size_t>(cap_mib) << 20;

  // Each response is paced to the cap: a connection never goes faster than cap bytes/s.
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("ETag", "\"bench\"");
    res.set_content_provider(size, "application/octet-stream", [&](size_t offset, size_t length, httplib::DataSink& sink) {
      std::ifstream in(source, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::vector<char> buffer(256 * 1024);
      const auto start = Clock::now();
      size_t sent = 0;
      while (sent < length) {
        const size_t chunk = std::min(buffer.size(), length - sent);
        in.read(buffer.data(), static_cast<std::streamsize>(chunk));
        if (!sink.write(buffer.data(), chunk)) return false;
        sent += chunk;
        std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(sent) / cap));
      }
      return true;
    });
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("http://127.0.0.1:{}/file", port);

  std::vector<bench::Run> runs;
  const std::string self = fs::canonical("/proc/self/exe").string();
  runs.push_back(bench::Measure("kestrim", {self, "--fetch", url, (work / "ours.bin").string(), std::to_string(threads)}));
  if (auto aria = Which("aria2c")) {
    runs.push_back(bench::Measure("aria2c -x8 -s8", {*aria, "-q", "-x8", "-s8", "-k1M", "--allow-overwrite=true",
                                              "--file-allocation=none", "-d", work.string(), "-o", "aria.bin", url}));
  } else {
    std::fprintf(stderr, "aria2c not found (scripts/bootstrap.sh installs it)\n");
  }
  if (auto curl = Which("curl")) runs.push_back(bench::Measure("curl", {*curl, "-s", "-o", (work / "curl.bin").string(), url}));
  server.stop();
  listener.join();
  fs::remove_all(work);

  fmt::print("{} MiB, {} MiB/s per connection, {} slices\n", size_mib, cap_mib, threads);
  fmt::print("{:<16} {:>9} {:>12} {:>12} {:>10} {:>10}\n", "tool", "wall s", "MiB/s", "peak MiB", "time/ours", "mem/ours");
  for (const bench::Run& r : runs) {
    fmt::print("{:<16} {:>9.2f} {:>12.1f} {:>12.1f} {:>10.2f} {:>10.2f}{}\n", r.name, r.wall, size_mib / r.wall,
               r.peak_kib / 1024.0, r.wall / runs[0].wall, static_cast<double>(r.peak_kib) / runs[0].peak_kib,
               r.ok ? "" : "  (failed)");
  }
  return runs[0].ok ? 0 : 1;
}
