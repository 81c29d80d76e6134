// Downloads a file from a loopback server that caps each connection, with kestrim-fetch, with
// `aria2c -x8 -s8 -k1M` and with `curl`, side by side, and prints the summary of each (see
// bench/common/summary.h).
//
// Two cases: "even", every connection capped alike; "uneven", the server's second connection
// capped at a tenth of the cap and its third stalled for a while after its first MiB, so a
// fixed split into equal slices waits on them. curl (one connection) runs in the even case only.
//
//   bench_download [--size-mib 1024[,256,...]] [--cap-mib 20] [--threads 8] [--runs 3]
//                  [--cases even,uneven] [--peers aria2c,curl]
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/summary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// How the server paces the connections of one measurement.
struct Pacing {
  std::size_t size = 0;
  double cap = 0;  // bytes/s per connection
  bool uneven = false;
  std::atomic<int> requests{0};  // of this measurement, in arrival order
};

constexpr double kSlowShare = 0.1;
constexpr auto kStall = std::chrono::seconds(3);
constexpr std::size_t kStallAfter = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes_mib{1024};
  long cap_mib = 20;
  int threads = 8;
  std::vector<std::string> cases{"even", "uneven"}, peers{"aria2c", "curl"};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) {
      sizes_mib.clear();
      for (const std::string& s : SplitList(argv[i + 1])) sizes_mib.push_back(std::atol(s.c_str()));
    }
    if (std::strcmp(argv[i], "--cap-mib") == 0) cap_mib = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cases") == 0) cases = SplitList(argv[i + 1]);
    if (std::strcmp(argv[i], "--peers") == 0) peers = SplitList(argv[i + 1]);
  }
  const int runs = bench::RunsFromArgs(argc, argv);
  if (sizes_mib.empty()) return 2;

  const fs::path work = fs::temp_directory_path() / fmt::format("kestrim-bench-download-{}", getpid());
  fs::create_directories(work);
  const fs::path source = work / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 gen(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (long i = 0; i < *std::max_element(sizes_mib.begin(), sizes_mib.end()); ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  // Each response is paced to its connection's cap and never goes faster.
  Pacing pacing;
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    const int order = pacing.requests++;
    const double cap = pacing.uneven && order == 1 ? pacing.cap * kSlowShare : pacing.cap;
    const bool stalls = pacing.uneven && order == 2;
    res.set_header("ETag", "\"bench\"");
    res.set_content_provider(pacing.size, "application/octet-stream",
                             [&source, cap, stalls](size_t offset, size_t length, httplib::DataSink& sink) {
      std::ifstream in(source, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      std::vector<char> buffer(256 * 1024);
      auto start = Clock::now();
      size_t sent = 0;
      bool stalled = false;
      while (sent < length) {
        const size_t chunk = std::min(buffer.size(), length - sent);
        in.read(buffer.data(), static_cast<std::streamsize>(chunk));
        if (!sink.write(buffer.data(), chunk)) return false;
        sent += chunk;
        if (stalls && !stalled && sent >= kStallAfter) {
          stalled = true;
          start += kStall;
        }
        std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(sent) / cap));
      }
      return true;
    });
  });
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = fmt::format("http://127.0.0.1:{}/file", port);

  const fs::path fetch = fs::canonical("/proc/self/exe").parent_path() / "kestrim-fetch";
  const std::optional<std::string> aria = Has(peers, "aria2c") ? Which("aria2c") : std::nullopt;
  const std::optional<std::string> curl = Has(peers, "curl") ? Which("curl") : std::nullopt;
  if (Has(peers, "aria2c") && !aria) std::fprintf(stderr, "aria2c not found (scripts/bootstrap.sh installs it)\n");

  bool ok = true;
  for (const long size_mib : sizes_mib) {
    for (const std::string& which : cases) {
      pacing.size = static_cast<std::size_t>(size_mib) << 20;
      pacing.cap = static_cast<double>(cap_mib) * (1 << 20);
      pacing.uneven = which == "uneven";
      const std::string x = std::to_string(threads);
      std::vector<bench::Command> commands{
          {"kestrim-fetch", {fetch.string(), url, (work / "ours.bin").string(), "--threads", x}, true}};
      if (aria) {
        commands.push_back({"aria2c -x" + x + " -s" + x, {*aria, "-q", "-x" + x, "-s" + x, "-k1M",
                                                          "--allow-overwrite=true", "--file-allocation=none",
                                                          "-d", work.string(), "-o", "peer.bin", url}});
      }
      if (curl && !pacing.uneven) commands.push_back({"curl", {*curl, "-s", "-o", (work / "peer.bin").string(), url}});
      const auto series = bench::MeasureSideBySide(runs, commands, [&] {
        pacing.requests = 0;
        for (const char* name : {"ours.bin", "ours.bin.part", "ours.bin.index", "peer.bin", "peer.bin.aria2"}) {
          fs::remove(work / name);
        }
      });
      bench::PrintSummary(fmt::format("download {} MiB, {}: {} connections, {} MiB/s each{}", size_mib, which, threads,
                                      cap_mib, pacing.uneven ? " (one at a tenth, one stalled 3 s)" : ""),
                          series, static_cast<double>(size_mib));
      for (const bench::Run& r : series.front().runs) ok = ok && r.ok;
    }
  }
  server.stop();
  listener.join();
  fs::remove_all(work);
  return ok ? 0 : 1;
}
