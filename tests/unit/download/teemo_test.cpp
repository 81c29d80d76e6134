/*
 * Checks a segmented HTTP downloader against a local server run in the same process. The server
 * serves one random body with ranges and an ETag, and can be told to cut, stall, ignore ranges or
 * throttle. Each test builds a FileServer, sets its fault switches, runs a teemo::Teemo built from
 * FastOptions and checks the result code, the file's bytes, the leftover .part and .index files
 * and the server's byte and request counters. The counters are shared between the server's handler
 * threads and the test thread, so the tests only read them after the transfers they count have
 * finished or been stopped.
 */
#include "kits/downloader/teemo.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/sandbox.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The same seed always gives the same bytes, so each test's body can be rebuilt for comparison;
// each generator output is cut to its low byte.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Reads in binary mode so the result can be compared byte for byte with a body built by
// RandomBytes.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves one file at /file with ranges and an ETag, and faults on demand: cut each response
// after N bytes, stall, ignore ranges, throttle each connection.
class FileServer {
 public:
  // The pre-routing handler runs before the /file route. While ignore_ranges is set it empties the
  // parsed ranges, so the route answers as if no Range header had been sent. The const_cast is
  // needed because the handler receives a const request.
  explicit FileServer(std::string body) : body_(std::move(body)) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      if (ignore_ranges) const_cast<httplib::Request&>(req).ranges.clear();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // requests counts every GET of /file; ranged_requests counts only those that carried a Range
    // header while ranges were honoured.
    server_.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.has_header("Range") && !ignore_ranges) ++ranged_requests;
      res.set_header("ETag", etag);
      // httplib calls the provider with the offset and length of the requested range, or of the
      // whole body when there is none.
      res.set_content_provider(body_.size(), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // sent is local to one provider call, so cut_after limits each
                                 // response, not the server's total. With cut_after at 300 KiB
                                 // (307200) and 16384-byte chunks, 18 full chunks make 294912, one
                                 // chunk of 12288 reaches 307200, and the next pass returns false
                                 // to break the response.
                                 size_t sent = 0;
                                 // While stall is set, the handler thread sleeps in 10 ms steps
                                 // before each chunk; the destructor clears stall so these loops
                                 // can end.
                                 while (sent < length) {
                                   while (stall.load()) std::this_thread::sleep_for(10ms);
                                   if (cut_after > 0 && sent >= cut_after) return false;
                                   size_t chunk = std::min<size_t>(length - sent, 16384);
                                   if (cut_after > 0) chunk = std::min(chunk, cut_after - sent);
                                   if (!sink.write(body_.data() + offset + sent, chunk)) return false;
                                   sent += chunk;
                                   bytes_sent += chunk;
                                   if (throttle_bps > 0) {
                                     // This sleeps for as long as the chunk would take at
                                     // throttle_bps, so the limit holds per connection. For
                                     // example 16384 bytes at 8 MiB/s gives 16384 * 1000000 /
                                     // 8388608 = 1953 µs.
                                     std::this_thread::sleep_for(std::chrono::microseconds(chunk * 1'000'000 / throttle_bps));
                                   }
                                 }
                                 return true;
                               });
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Binding to any port on loopback picks a free port. listen_after_bind then runs on thread_,
    // and the wait loop after it keeps tests from connecting before the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stall is cleared before stop so a provider held in its stall loop can return and thread_ can
  // be joined.
  ~FileServer() {
    stall = false;
    server_.stop();
    thread_.join();
  }
  // The default path is the served file; "/missing" answers 404.
  std::string url(const char* path = "/file") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The switches and counters are atomic because the handler threads read and update them while
  // the test thread changes them.
  std::atomic<bool> ignore_ranges{false};
  std::atomic<bool> stall{false};
  std::atomic<size_t> cut_after{0};
  std::atomic<size_t> throttle_bps{0};
  std::atomic<size_t> bytes_sent{0};
  std::atomic<int> requests{0};
  std::atomic<int> ranged_requests{0};
  std::string etag = "\"v1\"";

 private:
  // The content provider reads from body_ at the offsets httplib passes, so body_ stays fixed for
  // the server's lifetime.
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The short intervals make flushes, speed reports and progress reports happen many times within
// one test. The ResumesAfterTheProcessIsKilled test bounds its refetched bytes by the 100 ms flush
// interval.
teemo::Options FastOptions() {
  teemo::Options o;
  o.min_slice_size = 64 * 1024;
  o.flush_interval = 100ms;
  o.speed_interval = 100ms;
  o.progress_interval = 20ms;
  o.connect_timeout = 2000ms;
  return o;
}

fs::path Target(const char* name = "pkg.7z") { return testing_support::SandboxRootOfTest() / "dl" / name; }

// Blocks on the future that Start returns and passes no result callback.
teemo::Result Download(teemo::Teemo& t, const std::string& url, const fs::path& target) {
  return t.Start(url, target.string(), nullptr).get();
}

TEST(Teemo, DownloadsInSlicesAndReportsProgressAndSpeed) {
  const std::string body = RandomBytes(3 * 1024 * 1024 + 123, 1);
  FileServer server(body);
  server.throttle_bps = 8 * 1024 * 1024;  // long enough for a few speed reports
  teemo::Teemo t(FastOptions());
  ASSERT_EQ(t.SetThreadNum(4), teemo::SUCCESSED);
  // A thread count of 101 is refused, and the earlier count of 4 stays in force.
  EXPECT_EQ(t.SetThreadNum(101), teemo::INVALID_THREAD_NUM);
  EXPECT_EQ(t.thread_num(), 4);

  std::atomic<int64_t> last_total{0}, last_done{0}, speed_sum{0};
  std::atomic<int> results{0};
  auto future = t.Start(
      server.url(), Target().string(), [&](teemo::Result) { ++results; },
      [&](int64_t total, int64_t done) {
        // Progress must stop once the result callback has run, and the done count must never go
        // down.
        EXPECT_EQ(results.load(), 0) << "no progress after the result";
        EXPECT_GE(done, last_done.load());
        last_total = total;
        last_done = done;
      },
      [&](int64_t speed) { speed_sum += speed; });
  ASSERT_EQ(future.get(), teemo::SUCCESSED);
  EXPECT_EQ(results.load(), 1);
  EXPECT_TRUE(t.IsIdle());
  EXPECT_EQ(ReadFile(Target()), body);
  // A successful download leaves neither its .part file nor its .index file behind.
  EXPECT_FALSE(fs::exists(Target().string() + ".part"));
  EXPECT_FALSE(fs::exists(Target().string() + ".index"));
  EXPECT_EQ(last_total.load(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(last_done.load(), static_cast<int64_t>(body.size()));
  EXPECT_GT(speed_sum.load(), 0);
  EXPECT_EQ(server.ranged_requests.load(), 1 + 4);  // the probe and four slices
}

TEST(Teemo, ResumesACutDownloadFromItsIndex) {
  const std::string body = RandomBytes(2 * 1024 * 1024, 2);
  FileServer server(body);
  server.cut_after = 300 * 1024;
  teemo::Teemo t(FastOptions());
  // With one connection, every byte the server sent before the cut was also received and written.
  t.SetThreadNum(1);  // one connection: every byte the server sent was received
  const teemo::Result first = Download(t, server.url(), Target());
  // A cut transfer is a failure, but never CANCELED.
  EXPECT_NE(first, teemo::SUCCESSED);
  EXPECT_NE(first, teemo::CANCELED);
  ASSERT_TRUE(fs::exists(Target().string() + ".index"));
  const size_t before = server.bytes_sent;

  server.cut_after = 0;
  ASSERT_EQ(Download(t, server.url(), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), body);
  // The index saved on failure claims exactly what was written: nothing is fetched twice
  // beyond the probes' bytes.
  EXPECT_EQ(server.bytes_sent.load(), body.size() + 2);
  EXPECT_GT(before, 0u);
}

TEST(Teemo, ResumesAfterTheProcessIsKilled) {
  const fs::path target = Target();
  // The downloader process is forked before any thread exists; it learns the URL by a pipe.
  int pipe_fds[2];
  // The pipe carries the URL because the server, and so its port, only exists after the fork. The
  // child reads at most 255 bytes into a zeroed buffer, so the URL stays terminated.
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_fds[1]);
    char url[256] = {};
    if (read(pipe_fds[0], url, sizeof url - 1) <= 0) _exit(1);
    teemo::Teemo t(FastOptions());
    t.SetThreadNum(2);
    Download(t, url, target);
    _exit(0);
  }
  close(pipe_fds[0]);
  const std::string body = RandomBytes(4 * 1024 * 1024, 3);
  FileServer server(body);
  server.throttle_bps = 2 * 1024 * 1024;
  const std::string url = server.url();
  ASSERT_EQ(write(pipe_fds[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  close(pipe_fds[1]);

  // Wait until some data has been flushed into the index, then kill the downloader.
  for (int i = 0; i < 300 && server.bytes_sent < 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  // The extra 250 ms covers more than two flush intervals after at least 1 MiB has gone out, so
  // the index holds flushed progress when SIGKILL arrives.
  std::this_thread::sleep_for(250ms);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(target.string() + ".index"));
  const size_t before = server.bytes_sent;

  server.throttle_bps = 0;
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(2);
  ASSERT_EQ(Download(t, url, target), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(target), body);
  // Because before cancels out, this is the total sent minus one body. The bound is 2097152 / 10 =
  // 209715, times two slices = 419430, plus 524288 = 943718 bytes.
  const size_t refetched = before + (server.bytes_sent - before) - body.size();
  // At most what arrived within one flush interval (100 ms at 2 MiB/s per slice, two slices),
  // plus the bytes in flight in socket buffers when the process died.
  EXPECT_LT(refetched, 2 * 1024 * 1024 / 10 * 2 + 512 * 1024);
}

TEST(Teemo, AServerWithoutRangesGetsOneSlice) {
  const std::string body = RandomBytes(1024 * 1024, 4);
  FileServer server(body);
  // With ranges ignored, even the probe gets a whole-body answer, and the downloader falls back to
  // one transfer despite the eight threads.
  server.ignore_ranges = true;
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(8);
  ASSERT_EQ(Download(t, server.url(), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), body);
  EXPECT_EQ(server.requests.load(), 2);  // the probe and one transfer
}

TEST(Teemo, PauseResumeAndStopFromOtherThreadsAndFromCallbacks) {
  const std::string body = RandomBytes(2 * 1024 * 1024, 5);
  FileServer server(body);
  server.throttle_bps = 4 * 1024 * 1024;
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(2);

  // A pause from the progress callback holds the transfer; a resume from outside ends it.
  std::atomic<bool> paused_once{false};
  // Pause is called from inside the progress callback. Later callbacks that find the downloader
  // paused are counted to show that progress reports go on.
  std::atomic<int> progress_while_paused{0};
  auto future = t.Start(server.url(), Target().string(), nullptr, [&](int64_t, int64_t done) {
    if (!paused_once && done > 0) {
      paused_once = true;
      t.Pause();
    } else if (t.IsPaused()) {
      ++progress_while_paused;
    }
  });
  for (int i = 0; i < 500 && !t.IsPaused(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(t.IsPaused());
  std::this_thread::sleep_for(150ms);
  const size_t sent_while_paused = server.bytes_sent;
  std::this_thread::sleep_for(150ms);
  // The 256 KiB allowance covers data already in flight when the pause dropped the connections.
  EXPECT_LE(server.bytes_sent - sent_while_paused, 256u * 1024) << "the connections were dropped";
  EXPECT_GT(progress_while_paused.load(), 0) << "progress goes on while paused";
  t.Resume();
  ASSERT_EQ(future.get(), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), body);

  // A stop ends with CANCELED and keeps the index; the next start resumes.
  fs::remove(Target());
  // The stall holds the transfer open, so Stop, called from a separate thread that is joined at
  // once, arrives mid-download.
  server.stall = true;
  auto stopped = t.Start(server.url(), Target().string(), nullptr);
  std::this_thread::sleep_for(100ms);
  std::thread([&] { t.Stop(); }).join();
  EXPECT_EQ(stopped.get(), teemo::CANCELED);
  server.stall = false;
  ASSERT_EQ(Download(t, server.url(), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), body);
}

TEST(Teemo, OneTargetIsLockedAgainstASecondDownloader) {
  const std::string body = RandomBytes(512 * 1024, 6);
  FileServer server(body);
  server.stall = true;
  // Two instances share one target. The second is refused with TARGET_LOCKED, and a second Start
  // on the busy first instance returns ALREADY_DOWNLOADING without disturbing its running
  // download.
  teemo::Teemo first(FastOptions()), second(FastOptions());
  auto running = first.Start(server.url(), Target().string(), nullptr);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Download(second, server.url(), Target()), teemo::TARGET_LOCKED);
  EXPECT_EQ(first.Start(server.url(), Target().string(), nullptr).get(), teemo::ALREADY_DOWNLOADING);
  server.stall = false;
  EXPECT_EQ(running.get(), teemo::SUCCESSED);
}

TEST(Teemo, FailuresAreNeverCanceledAndAChangedFileStartsOver) {
  const std::string body = RandomBytes(1024 * 1024, 7);
  FileServer server(body);
  teemo::Teemo t(FastOptions());
  EXPECT_EQ(Download(t, server.url("/missing"), Target()), teemo::HTTP_STATUS_ERROR);
  EXPECT_EQ(Download(t, "ftp://127.0.0.1/file", Target()), teemo::UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Download(t, "not a url", Target()), teemo::INVALID_URL);
  EXPECT_EQ(Download(t, server.url(), ""), teemo::INVALID_TARGET_FILE_PATH);
  // Nothing listens on loopback port 1; the test expects this to be reported as
  // NETWORK_CONN_TIMEOUT within the 2000 ms connect timeout.
  EXPECT_EQ(Download(t, "http://127.0.0.1:1/file", Target()), teemo::NETWORK_CONN_TIMEOUT);
  // GetResultString maps numeric result codes to their names.
  EXPECT_STREQ(teemo::GetResultString(0), "SUCCESSED");
  EXPECT_STREQ(teemo::GetResultString(12), "CANCELED");
  EXPECT_STREQ(teemo::GetResultString(27), "NOT_CLEARLY_RESULT");

  // A partial download of version 1, then the server's file changes: the index no longer
  // matches and the download starts over.
  server.cut_after = 100 * 1024;
  // A cut of 100 KiB leaves an index recorded under ETag "v1". The body stays the same but the
  // ETag changes, so the index is rejected because of the ETag alone and the download starts over.
  EXPECT_NE(Download(t, server.url(), Target()), teemo::SUCCESSED);
  server.cut_after = 0;
  server.etag = "\"v2\"";
  ASSERT_EQ(Download(t, server.url(), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), body);
}

}  // namespace
