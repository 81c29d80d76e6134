// Downloads a file from a loopback server that caps each connection, with kestrim-fetch, with
// `aria2c -x8 -s8 -k1M` and with `curl`, side by side, and prints the summary of each (see
// bench/common/side_by_side.h).
//
// Two cases: "even", every connection capped alike; "uneven", the server's second connection
// capped at a tenth of the cap and its third stalled for a while after its first MiB, so a
// fixed split into equal slices waits on them. curl (one connection) runs in the even case only.
//
//   bench_download [--size-mib 1024[,256,...]] [--cap-mib 20] [--threads 8] [--runs 3]
//                  [--cases even,uneven] [--peers aria2c,curl]
#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/side_by_side.h"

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

constexpr double kSlowShare = 0.1;
constexpr auto kStall = std::chrono::seconds(3);
constexpr std::size_t kStallAfter = 1 << 20;

// Serves the first `size` bytes of `source` at /file?size=S&cap=C&uneven=U&run=R, each response
// paced to its connection's cap. In the uneven case the second request of run R is capped at a
// tenth and the third stalls after its first MiB. Answers until killed; writes its port to
// `port_fd` once it listens.
[[noreturn]] void Serve(const fs::path& source, int port_fd) {
  std::mutex mutex;
  std::map<std::string, int> requests;  // per run, in arrival order
  httplib::Server server;
  server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = std::stoull(req.get_param_value("size"));
    const bool uneven = req.get_param_value("uneven") == "1";
    int order = 0;
    {
      std::lock_guard lock(mutex);
      order = requests[req.get_param_value("run")]++;
    }
    const double cap = std::stod(req.get_param_value("cap")) * (uneven && order == 1 ? kSlowShare : 1.0);
    const bool stalls = uneven && order == 2;
    res.set_header("ETag", "\"bench\"");
    res.set_content_provider(size, "application/octet-stream",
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
  // The library listens with a backlog of 5: connection attempts beyond it, when eight arrive at
  // once, are dropped and retried a second later, which would be measured as the client's time.
  int listening = -1;
  server.set_socket_options([&listening](socket_t fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listening = fd;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || listening < 0 || listen(listening, 512) != 0) _exit(1);
  if (write(port_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
  close(port_fd);
  server.listen_after_bind();
  _exit(0);
}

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

  // The server runs in a process of its own: a measured program is forked from this one and
  // starts with its resident memory, which must stay small to leave the peak memory figures fair.
  int port_pipe[2];
  if (pipe(port_pipe) != 0) return 1;
  const pid_t server = fork();
  if (server < 0) return 1;
  if (server == 0) {
    close(port_pipe[0]);
    Serve(source, port_pipe[1]);
  }
  close(port_pipe[1]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return 1;
  close(port_pipe[0]);

  const fs::path fetch = fs::canonical("/proc/self/exe").parent_path() / "kestrim-fetch";
  const std::optional<std::string> aria = Has(peers, "aria2c") ? Which("aria2c") : std::nullopt;
  const std::optional<std::string> curl = Has(peers, "curl") ? Which("curl") : std::nullopt;
  if (Has(peers, "aria2c") && !aria) std::fprintf(stderr, "aria2c not found (scripts/bootstrap.sh installs it)\n");

  bool ok = true;
  int run = 0;
  for (const long size_mib : sizes_mib) {
    for (const std::string& which : cases) {
      const bool uneven = which == "uneven";
      const std::string url = "{url}";  // each measurement's own, see below
      const std::string x = std::to_string(threads);
      std::vector<bench::Command> commands{
          {"kestrim-fetch", {fetch.string(), url, (work / "ours.bin").string(), "--threads", x}, true}};
      if (aria) {
        commands.push_back({"aria2c -x" + x + " -s" + x, {*aria, "-q", "-x" + x, "-s" + x, "-k1M",
                                                          "--allow-overwrite=true", "--file-allocation=none",
                                                          "-d", work.string(), "-o", "peer.bin", url}});
      }
      if (curl && !uneven) commands.push_back({"curl", {*curl, "-s", "-o", (work / "peer.bin").string(), url}});
      // Each measurement gets a URL of its own, so the server counts its requests apart.
      const auto series = bench::MeasureSideBySide(runs, commands, [&](bench::Command& command) {
        const std::string own = fmt::format("http://127.0.0.1:{}/file?size={}&cap={}&uneven={}&run={}", port,
                                            static_cast<std::size_t>(size_mib) << 20, cap_mib << 20,
                                            uneven ? 1 : 0, run++);
        std::replace(command.argv.begin(), command.argv.end(), url, own);
        for (const char* name : {"ours.bin", "ours.bin.part", "ours.bin.index", "peer.bin", "peer.bin.aria2"}) {
          fs::remove(work / name);
        }
      });
      bench::PrintSummary(fmt::format("download {} MiB, {}: {} connections, {} MiB/s each{}", size_mib, which, threads,
                                      cap_mib, uneven ? " (one at a tenth, one stalled 3 s)" : ""),
                          series, static_cast<double>(size_mib));
      for (const bench::Run& r : series.front().runs) ok = ok && r.ok;
    }
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  fs::remove_all(work);
  return ok ? 0 : 1;
}
