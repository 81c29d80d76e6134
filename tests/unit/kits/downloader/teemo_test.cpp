#include "kits/downloader/teemo.h"
#include "kits/downloader/probe_answer.h"
#include "kits/downloader/slice_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/http/test_server.h"
#include "tests/support/ipc/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/text_file.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

using testing_support::ReadText;

using testing_support::Fault;
using testing_support::TestServer;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves body at /file with ranges and the given validator headers.
void ServeFile(TestServer& server, const std::string& body, Headers headers = {{"ETag", "\"v1\""}}) {
  server.ServeBytes("/file", body, "application/octet-stream", std::move(headers));
}

int RangedRequests(const TestServer& server) {
  int n = 0;
  for (const auto& r : server.Received("/file")) n += r.HasHeader("Range");
  return n;
}

// Waits until a response of the server is held by a stall fault.
void WaitForStall(const TestServer& server) {
  testing_support::WaitUntil([&] { return server.StallsInProgress() > 0; });
  ASSERT_GT(server.StallsInProgress(), 0) << "no response stalled";
}

// Ends a stall fault: later requests go through, the stalled ones go on.
void EndStall(TestServer& server) {
  server.ClearFault("/file");
  server.ReleaseStalls();
}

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

teemo::Result Download(teemo::Teemo& t, const std::string& url, const fs::path& target) {
  return t.Start(url, target.string(), nullptr).get();
}

TEST(Teemo, DownloadsInSlicesAndReportsProgressAndSpeed) {
  const std::string body = RandomBytes(3 * 1024 * 1024 + 123, 1);
  TestServer server;
  ServeFile(server, body);
  // Four connections at 2 MiB/s each take at least 375 ms: several speed reports however fast the
  // machine, so the sum cannot be zero.
  server.SetFault("/file", Fault{.bytes_per_second = 2 * 1024 * 1024});
  teemo::Teemo t(FastOptions());
  ASSERT_EQ(t.SetThreadNum(4), teemo::SUCCESSED);
  EXPECT_EQ(t.SetThreadNum(101), teemo::INVALID_THREAD_NUM);
  EXPECT_EQ(t.thread_num(), 4);

  std::atomic<int64_t> last_total{0}, last_done{0}, speed_sum{0};
  std::atomic<int> results{0};
  auto future = t.Start(
      server.Url("/file"), Target().string(), [&](teemo::Result) { ++results; },
      [&](int64_t total, int64_t done) {
        EXPECT_EQ(results.load(), 0) << "no progress after the result";
        EXPECT_GE(done, last_done.load());
        last_total = total;
        last_done = done;
      },
      [&](int64_t speed) { speed_sum += speed; });
  ASSERT_EQ(future.get(), teemo::SUCCESSED);
  EXPECT_EQ(results.load(), 1);
  EXPECT_TRUE(t.IsIdle());
  EXPECT_EQ(ReadText(Target()), body);
  EXPECT_FALSE(fs::exists(Target().string() + ".part"));
  EXPECT_FALSE(fs::exists(Target().string() + ".index"));
  EXPECT_EQ(last_total.load(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(last_done.load(), static_cast<int64_t>(body.size()));
  EXPECT_GT(speed_sum.load(), 0);
  // The probe and four slices on four connections; a slice that ends first (a busy machine runs
  // them unevenly) takes over half of another's rest with a further request.
  std::set<int> connections;
  for (const auto& r : server.Received("/file")) connections.insert(r.remote_port);
  EXPECT_EQ(connections.size(), 4u);
  EXPECT_GE(RangedRequests(server), 1 + 4);
}

// What a download keeps for a resume goes, with the fresh file of an index write a kill cut
// short; another download's files in the same folder stay.
TEST(Teemo, DiscardPartialRemovesWhatTheDownloadLeft) {
  const fs::path folder = Target().parent_path();
  fs::create_directories(folder);
  for (const char* name : {"pkg.7z.part", "pkg.7z.index", ".pkg.7z.index.0123456789abcdef.tmp", "other.7z.part",
                           ".other.7z.index.0123456789abcdef.tmp"}) {
    std::ofstream(folder / name) << "x";
  }
  teemo::DiscardPartial(Target().string());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".other.7z.index.0123456789abcdef.tmp", "other.7z.part"}));
}

// A download that fails once its first slice has `bytes`: that connection is cut there and every
// request after it is refused, so the download ends and leaves its index.
void FailAfter(TestServer& server, std::uint64_t bytes) {
  server.SetFaults("/file", {Fault{.cut_after = bytes, .times = 1, .skip = 1}, Fault{.status = 503}});
}

TEST(Teemo, ResumesAFailedDownloadFromItsIndex) {
  const std::string body = RandomBytes(2 * 1024 * 1024, 2);
  constexpr std::size_t kWritten = 300 * 1024;
  TestServer server;
  ServeFile(server, body);
  FailAfter(server, kWritten);
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(1);  // one connection: every byte the server sent was received
  const teemo::Result first = Download(t, server.Url("/file"), Target());
  EXPECT_EQ(first, teemo::HTTP_STATUS_ERROR);
  ASSERT_TRUE(fs::exists(Target().string() + ".index"));
  const size_t before = server.BodyBytesSent();

  server.ClearFault("/file");
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
  // The index saved on failure claims exactly what was written: nothing is fetched twice
  // beyond the probe's byte.
  EXPECT_EQ(server.BodyBytesSent() - before, body.size() - kWritten + 1);
}

// The first and last byte a request asked for ("bytes=A-B").
std::pair<std::uint64_t, std::uint64_t> AskedRange(const testing_support::ReceivedRequest& request) {
  std::uint64_t first = 0, last = 0;
  EXPECT_EQ(std::sscanf(request.Header("Range").c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last), 2)
      << request.Header("Range");
  return {first, last};
}

// A host that cuts every connection after a fixed count of body bytes: each cut slice goes on
// from its last byte written within the same download. Slices of exactly the smallest size are
// never split, so the bytes the server sent must tile the file: none asked for twice.
TEST(Teemo, ACutConnectionGoesOnFromItsLastByteAndNoByteIsFetchedTwice) {
  constexpr std::uint64_t kCut = 128 * 1024;
  constexpr int64_t kSlice = 512 * 1024 + 123;
  for (const int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    fs::remove_all(Target().parent_path());
    const std::string body = RandomBytes(static_cast<std::size_t>(threads * kSlice), 17);
    TestServer server;
    ServeFile(server, body);
    server.SetFault("/file", Fault{.cut_after = kCut});
    teemo::Options options = FastOptions();
    options.min_slice_size = kSlice;
    teemo::Teemo t(options);
    t.SetThreadNum(threads);
    ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
    EXPECT_TRUE(ReadText(Target()) == body) << "the file differs";

    std::vector<testing_support::ReceivedRequest> requests = server.Received("/file");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().Header("Range"), "bytes=0-0");  // the probe
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // [first, end) of each answer
    for (std::size_t i = 1; i < requests.size(); ++i) {
      const auto [first, last] = AskedRange(requests[i]);
      sent.emplace_back(first, first + std::min(kCut, last - first + 1));
    }
    std::sort(sent.begin(), sent.end());
    std::uint64_t at = 0;
    for (const auto& [first, end] : sent) {
      EXPECT_EQ(first, at) << "bytes asked for twice or never";
      at = end;
    }
    EXPECT_EQ(at, body.size());
    EXPECT_EQ(server.BodyBytesSent(), body.size() + 1);
  }
}

// A small download costs its transfer: the first slice goes on the probe's connection, so there
// is one connection and, over TLS, one handshake.
TEST(Teemo, TheFirstSliceTakesOverTheProbesConnection) {
  testing_support::TestCa ca;
  setenv("KESTRIM_CA_BUNDLE", ca.WritePem(testing_support::SandboxRootOfTest() / "ca.pem").c_str(), 1);
  const std::string body = RandomBytes(903, 19);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    fs::remove_all(Target().parent_path());
    std::unique_ptr<TestServer> server = tls ? std::make_unique<TestServer>(TestServer::Tls{&ca})
                                             : std::make_unique<TestServer>();
    ServeFile(*server, body);
    teemo::Options options = FastOptions();
    options.connect_timeout = teemo::Options{}.connect_timeout;  // a TLS handshake under load or a sanitizer
    teemo::Teemo t(options);
    t.SetThreadNum(8);
    ASSERT_EQ(Download(t, server->Url("/file"), Target()), teemo::SUCCESSED);
    EXPECT_EQ(ReadText(Target()), body);
    const std::vector<testing_support::ReceivedRequest> requests = server->Received("/file");
    ASSERT_EQ(requests.size(), 2u);  // the probe and the one slice
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port) << "a second connection";
  }
  unsetenv("KESTRIM_CA_BUNDLE");
}

// Nothing is made durable before the transfer starts: the index is first written by the first
// periodic save (here never), so a download that ends before it waits for no disk.
TEST(Teemo, NoIndexIsWrittenBeforeTheFirstSave) {
  const std::string body = RandomBytes(256 * 1024, 20);
  TestServer server;
  ServeFile(server, body);
  server.SetFault("/file", Fault{.stall_after = 0, .skip = 1});  // the probe passes, the slice waits
  teemo::Options options = FastOptions();
  options.flush_interval = std::chrono::hours(1);
  teemo::Teemo t(options);
  auto running = t.Start(server.Url("/file"), Target().string(), nullptr);
  WaitForStall(server);
  EXPECT_TRUE(fs::exists(Target().string() + ".part"));
  EXPECT_FALSE(fs::exists(Target().string() + ".index"));
  EndStall(server);
  ASSERT_EQ(running.get(), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
}

// The slices of the index a download keeps beside its target, or none yet.
std::size_t IndexSlices(const fs::path& target) {
  const nlohmann::json index = nlohmann::json::parse(ReadText(target.string() + ".index"), nullptr, false);
  return index.is_object() && index.contains("slices") ? index["slices"].size() : 0;
}

// The stretches [first, end) an index records as written.
std::vector<std::pair<int64_t, int64_t>> IndexDoneStretches(const fs::path& target) {
  const nlohmann::json index = nlohmann::json::parse(ReadText(target.string() + ".index"), nullptr, false);
  std::vector<std::pair<int64_t, int64_t>> done;
  if (index.is_object() && index.contains("slices")) {
    for (const auto& row : index["slices"]) {
      const int64_t begin = row.at(0).get<int64_t>();
      done.emplace_back(begin, begin + row.at(2).get<int64_t>());
    }
  }
  return done;
}

// The bytes of stretches recorded as written.
int64_t RecordedBytes(const std::vector<std::pair<int64_t, int64_t>>& stretches) {
  int64_t bytes = 0;
  for (const auto& [first, end] : stretches) bytes += end - first;
  return bytes;
}

// How the downloader to be killed is served and when it is killed: by default once a quarter of
// the file went out and the index records some of it written.
struct KillPoint {
  Fault fault{.bytes_per_second = 2 * 1024 * 1024};
  std::function<bool(const TestServer&, const fs::path& target)> reached = [](const TestServer& server,
                                                                               const fs::path& target) {
    return server.BodyBytesSent() >= 1024 * 1024 && RecordedBytes(IndexDoneStretches(target)) > 0;
  };
  std::chrono::milliseconds then{250};
};

// A downloader in a child process, killed with SIGKILL mid-download; a new one resumes.
void KillAndResume(const Headers& headers, const KillPoint& point = {}) {
  const fs::path target = Target();
  // The downloader process is forked before any thread exists; it learns the URL by a pipe.
  int pipe_fds[2];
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
  TestServer server;
  ServeFile(server, body, headers);
  server.SetFault("/file", point.fault);
  const std::string url = server.Url("/file");
  ASSERT_EQ(write(pipe_fds[1], url.data(), url.size()), static_cast<ssize_t>(url.size()));
  close(pipe_fds[1]);

  // Wait until some data has been flushed into the index, then kill the downloader.
  const bool reached = testing_support::WaitUntil([&] { return point.reached(server, target); });
  std::this_thread::sleep_for(point.then);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(reached) << "the point to kill at never came";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the downloader ended by itself: " << status;
  ASSERT_TRUE(fs::exists(target.string() + ".index"));
  const std::size_t before = server.Received("/file").size();
  const auto recorded = IndexDoneStretches(target);
  EXPECT_GT(RecordedBytes(recorded), 0);

  server.ClearFault("/file");
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(2);
  ASSERT_EQ(Download(t, url, target), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(target), body);
  // Only what the index lacked is asked for again, beyond the probe's byte (how fresh the index
  // was is the flusher's business, not a matter of the resume). How many bytes were in flight
  // when a slice was split is the machine's business too, so requests are checked, not bytes.
  const std::vector<testing_support::ReceivedRequest> requests = server.Received("/file");
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].Header("Range") == "bytes=0-0") continue;  // the probe
    const auto [first, last] = AskedRange(requests[i]);
    for (const auto& [done_first, done_end] : recorded) {
      EXPECT_FALSE(static_cast<int64_t>(first) < done_end && static_cast<int64_t>(last) >= done_first)
          << requests[i].Header("Range") << " asks again for bytes " << done_first << "-" << done_end - 1;
    }
  }
}

TEST(Teemo, ResumesAfterTheProcessIsKilled) { KillAndResume({{"ETag", "\"v1\""}}); }

// The first slice is slow, the second quick: the second's connection takes over half of the
// first's bytes, again and again; the kill comes once the index holds the re-split slices.
TEST(Teemo, ResumesAfterTheProcessIsKilledInTheMiddleOfAReSplit) {
  KillAndResume({{"ETag", "\"v1\""}},
                {.fault = Fault{.bytes_per_second = 128 * 1024, .times = 1, .skip = 1},
                 .reached = [](const TestServer&, const fs::path& target) { return IndexSlices(target) > 2; },
                 .then = 0ms});
}

// One connection slow, one stalled: free connections take their bytes over and the file ends
// up whole, each byte written once.
TEST(Teemo, SlowAndStalledConnectionsAreReSplitAndTheFileIsWhole) {
  const std::string body = RandomBytes(4 * 1024 * 1024, 15);
  TestServer server;
  ServeFile(server, body);
  // The probe passes; the first slice stalls for a while, the others are quick.
  server.SetFault("/file", Fault{.stall_after = 64 * 1024, .stall_for = 1500ms, .times = 1, .skip = 1});
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(4);
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
  EXPECT_GT(RangedRequests(server), 1 + 4) << "the stalled slice was split";
  EXPECT_FALSE(fs::exists(Target().string() + ".index"));
}

// The downloader as a command: the file, and the result code as exit status.
TEST(Teemo, TheFetchCommandExitsWithTheResultCode) {
  const std::string body = RandomBytes(1024 * 1024 + 5, 16);
  TestServer server;
  ServeFile(server, body);
  const std::string fetch = testing_support::BinPath("kestrim-fetch").string();
  EXPECT_EQ(testing_support::RunProgram(fetch, {server.Url("/file"), Target().string(), "--threads", "4"}).exit_code,
            teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
  EXPECT_EQ(testing_support::RunProgram(fetch, {server.Url("/missing"), Target("other").string()}).exit_code,
            teemo::HTTP_STATUS_ERROR);
  // A host that cuts every connection does not end the command.
  const std::string cut_body = RandomBytes(4 * 1024 * 1024, 18);
  server.ServeBytes("/cut", cut_body);
  server.SetFault("/cut", Fault{.cut_after = 256 * 1024});
  EXPECT_EQ(testing_support::RunProgram(fetch, {server.Url("/cut"), Target("cut").string(), "--threads", "8"}).exit_code,
            teemo::SUCCESSED);
  EXPECT_TRUE(ReadText(Target("cut")) == cut_body) << "the file differs";
  EXPECT_EQ(testing_support::RunProgram(fetch, {server.Url("/file"), Target().string(), "--threads", "0"}).exit_code,
            teemo::INVALID_THREAD_NUM);
}

// Validators are outside text: bytes that are not UTF-8 must neither end the process nor stop
// the index from being written.
const Headers kNotUtf8Validators = {{"ETag", "\"\xff\xfe\""}, {"Last-Modified", "Sat, 12 D\xe9" "c 2026 17:00:00 GMT"}};

TEST(Teemo, ValidatorsThatAreNotUtf8AreKeptAndResumedAfterAKill) { KillAndResume(kNotUtf8Validators); }

TEST(Teemo, ValidatorsThatAreNotUtf8ResumeAFailedDownload) {
  const std::string body = RandomBytes(1024 * 1024, 11);
  for (const Headers& headers : {kNotUtf8Validators, Headers{kNotUtf8Validators[1]}}) {
    fs::remove(Target());
    TestServer server;
    ServeFile(server, body, headers);
    FailAfter(server, 200 * 1024);
    teemo::Teemo t(FastOptions());
    EXPECT_NE(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED) << headers.front().first;
    ASSERT_TRUE(fs::exists(Target().string() + ".index")) << headers.front().first;
    server.ClearFault("/file");
    const std::uint64_t before = server.BodyBytesSent();
    ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED) << headers.front().first;
    EXPECT_EQ(ReadText(Target()), body);
    EXPECT_LT(server.BodyBytesSent() - before, body.size()) << "resumed, not started afresh";
  }
}

TEST(Teemo, AServerWithoutRangesGetsOneSlice) {
  const std::string body = RandomBytes(1024 * 1024, 4);
  TestServer server;
  ServeFile(server, body);
  server.SetFault("/file", Fault{.ignore_range = true});
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(8);
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
  EXPECT_EQ(server.CountOf("/file"), 2u);  // the probe and one transfer
}

TEST(Teemo, PauseResumeAndStopFromOtherThreadsAndFromCallbacks) {
  const std::string body = RandomBytes(2 * 1024 * 1024, 5);
  TestServer server;
  ServeFile(server, body);
  server.SetFault("/file", Fault{.bytes_per_second = 4 * 1024 * 1024});
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(2);

  // A pause from the progress callback holds the transfer; a resume from outside ends it.
  std::atomic<bool> paused_once{false};
  std::atomic<int> progress_while_paused{0};
  auto future = t.Start(server.Url("/file"), Target().string(), nullptr, [&](int64_t, int64_t done) {
    if (!paused_once && done > 0) {
      paused_once = true;
      t.Pause();
    } else if (t.IsPaused()) {
      ++progress_while_paused;
    }
  });
  ASSERT_TRUE(testing_support::WaitUntil([&] { return t.IsPaused(); }));
  std::this_thread::sleep_for(150ms);
  const size_t sent_while_paused = server.BodyBytesSent();
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(server.BodyBytesSent() - sent_while_paused, 256u * 1024) << "the connections were dropped";
  EXPECT_TRUE(testing_support::WaitUntil([&] { return progress_while_paused > 0; }, 30s))
      << "progress goes on while paused";
  t.Resume();
  ASSERT_EQ(future.get(), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);

  // A stop ends with CANCELED and keeps the index; the next start resumes.
  fs::remove(Target());
  server.SetFault("/file", Fault{.stall_after = 0});
  auto stopped = t.Start(server.Url("/file"), Target().string(), nullptr);
  WaitForStall(server);
  std::thread([&] { t.Stop(); }).join();
  EXPECT_EQ(stopped.get(), teemo::CANCELED);
  EndStall(server);
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
}

TEST(Teemo, OneTargetIsLockedAgainstASecondDownloader) {
  const std::string body = RandomBytes(512 * 1024, 6);
  TestServer server;
  ServeFile(server, body);
  server.SetFault("/file", Fault{.stall_after = 0});
  teemo::Teemo first(FastOptions()), second(FastOptions());
  auto running = first.Start(server.Url("/file"), Target().string(), nullptr);
  WaitForStall(server);  // the first holds the target
  EXPECT_EQ(Download(second, server.Url("/file"), Target()), teemo::TARGET_LOCKED);
  EXPECT_EQ(first.Start(server.Url("/file"), Target().string(), nullptr).get(), teemo::ALREADY_DOWNLOADING);
  EndStall(server);
  EXPECT_EQ(running.get(), teemo::SUCCESSED);
}

TEST(Teemo, FailuresAreNeverCanceledAndAChangedFileStartsOver) {
  const std::string body = RandomBytes(1024 * 1024, 7);
  TestServer server;
  ServeFile(server, body);
  teemo::Teemo t(FastOptions());
  EXPECT_EQ(Download(t, server.Url("/missing"), Target()), teemo::HTTP_STATUS_ERROR);
  EXPECT_EQ(Download(t, "ftp://127.0.0.1/file", Target()), teemo::UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(Download(t, "not a url", Target()), teemo::INVALID_URL);
  EXPECT_EQ(Download(t, server.Url("/file"), ""), teemo::INVALID_TARGET_FILE_PATH);
  EXPECT_EQ(Download(t, "http://127.0.0.1:1/file", Target()), teemo::NETWORK_CONN_TIMEOUT);
  EXPECT_STREQ(teemo::GetResultString(0), "SUCCESSED");
  EXPECT_STREQ(teemo::GetResultString(12), "CANCELED");
  EXPECT_STREQ(teemo::GetResultString(27), "NOT_CLEARLY_RESULT");

  // A partial download of version 1, then the server's file changes: the index no longer
  // matches and the download starts over.
  FailAfter(server, 100 * 1024);
  EXPECT_NE(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  server.ClearFault("/file");
  ServeFile(server, body, {{"ETag", "\"v2\""}});
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
}

TEST(Teemo, ASliceAnsweredWithTheWholeBodyNeverCorruptsTheFile) {
  const std::string body = RandomBytes(1024 * 1024, 12);
  TestServer server;
  ServeFile(server, body);
  // The probe gets its range; every slice request after it gets 200 and the whole body.
  server.SetFault("/file", Fault{.ignore_range = true, .skip = 1});
  teemo::Teemo t(FastOptions());
  t.SetThreadNum(4);
  const teemo::Result result = Download(t, server.Url("/file"), Target());
  EXPECT_EQ(result, teemo::HTTP_STATUS_ERROR);
  EXPECT_FALSE(fs::exists(Target())) << "no file of mixed-up bytes";

  server.ClearFault("/file");
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
}

// A failed download leaves its index; the test rewrites it as a damaged or hostile one would be.
void FailAndRewriteIndex(TestServer& server, const std::function<void(nlohmann::json&)>& change) {
  FailAfter(server, 100 * 1024);
  teemo::Teemo t(FastOptions());
  ASSERT_NE(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  server.ClearFault("/file");
  const fs::path index = Target().string() + ".index";
  nlohmann::json j = nlohmann::json::parse(ReadText(index));
  change(j);
  std::ofstream(index, std::ios::trunc) << j.dump();
}

TEST(Teemo, AnIndexThatFailsItsChecksIsDiscardedAndTheDownloadStartsAfresh) {
  const std::string body = RandomBytes(1024 * 1024, 13);
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
  } cases[] = {
      // Their lengths add up to the size only by overflowing.
      {"overflowing slices",
       [](nlohmann::json& j) { j["slices"] = {{0, kMax, 0}, {kMax, kMax, 0}, {-2, 1048578, 0}}; }},
      {"a size no integer holds", [](nlohmann::json& j) { j["size"] = 1e20; }},
      {"a fractional done count", [](nlohmann::json& j) { j["slices"][0][2] = 0.5; }},
      {"a slice past the end", [](nlohmann::json& j) { j["slices"] = {{0, 1048577, 0}}; }},
      {"a negative slice", [](nlohmann::json& j) { j["slices"] = {{0, 1048580, 0}, {1048580, -4, 0}}; }},
      {"a short row", [](nlohmann::json& j) { j["slices"] = {{0, 1048576}}; }},
      {"no object", [](nlohmann::json& j) { j = nlohmann::json::array(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Target().parent_path());
    TestServer server;
    ServeFile(server, body);
    FailAndRewriteIndex(server, c.change);
    const std::uint64_t before = server.BodyBytesSent();
    teemo::Teemo t(FastOptions());
    ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
    EXPECT_EQ(ReadText(Target()), body);
    EXPECT_EQ(server.BodyBytesSent() - before, body.size() + 1) << "started afresh";
    EXPECT_FALSE(fs::exists(Target().string() + ".index"));
  }
}

TEST(Teemo, AnIndexNestedTooDeeplyIsDiscarded) {
  const std::string body = RandomBytes(256 * 1024, 14);
  TestServer server;
  ServeFile(server, body);
  FailAndRewriteIndex(server, [](nlohmann::json&) {});
  const fs::path index = Target().string() + ".index";
  std::string deep = ReadText(index);
  deep.pop_back();  // the closing brace
  deep += ",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::ofstream(index, std::ios::trunc) << deep;
  const std::uint64_t before = server.BodyBytesSent();
  teemo::Teemo t(FastOptions());
  ASSERT_EQ(Download(t, server.Url("/file"), Target()), teemo::SUCCESSED);
  EXPECT_EQ(ReadText(Target()), body);
  EXPECT_EQ(server.BodyBytesSent() - before, body.size() + 1) << "started afresh";
}

// Re-splitting on its own: the slice with the most left gives the second half of what it lacks
// to a new slice right after it; the slices still follow each other and cover the same bytes.
TEST(SliceIndex, ASplitHandsOverHalfOfTheMostLeftAndLosesNoBytes) {
  using teemo::Slice;
  const auto any = [](std::size_t) { return true; };
  struct Case {
    const char* what;
    std::vector<Slice> before;
    std::function<bool(std::size_t)> eligible;
    std::optional<std::size_t> taken;
    std::vector<Slice> after;
  } cases[] = {
      {"the most left, not the longest", {{0, 100, 90}, {100, 60, 0}, {160, 40, 40}}, any, 2,
       {{0, 100, 90}, {100, 30, 0}, {130, 30, 0}, {160, 40, 40}}},
      {"an odd count left keeps the larger half", {{0, 51, 0}}, any, 1, {{0, 26, 0}, {26, 25, 0}}},
      {"from where the slice has got to", {{0, 100, 40}}, any, 1, {{0, 70, 40}, {70, 30, 0}}},
      {"a half below the smallest slice", {{0, 100, 81}, {100, 19, 0}}, any, std::nullopt,
       {{0, 100, 81}, {100, 19, 0}}},
      {"only what is eligible", {{0, 100, 0}, {100, 40, 0}}, [](std::size_t i) { return i == 1; }, 2,
       {{0, 100, 0}, {100, 20, 0}, {120, 20, 0}}},
      {"everything done", {{0, 50, 50}, {50, 50, 50}}, any, std::nullopt, {{0, 50, 50}, {50, 50, 50}}},
      {"an unsized body", {{0, -1, 500}}, any, std::nullopt, {{0, -1, 500}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::size_t> taken;
    if (const auto most = teemo::MostLeft(c.before, c.eligible)) taken = teemo::SplitInHalf(c.before, *most, 10);
    EXPECT_EQ(taken, c.taken);
    ASSERT_EQ(c.before.size(), c.after.size());
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_EQ(c.before[i].begin, c.after[i].begin) << i;
      EXPECT_EQ(c.before[i].length, c.after[i].length) << i;
      EXPECT_EQ(c.before[i].done, c.after[i].done) << i;
    }
    // What a split leaves is an index that reads back.
    if (c.after.front().length >= 0) {
      int64_t size = 0;
      for (const Slice& s : c.after) size += s.length;
      const teemo::IndexKey key{"http://127.0.0.1/f", size, "00"};
      EXPECT_TRUE(teemo::ParseSliceIndex(teemo::SliceIndexText(key, c.before), key));
    }
  }
}

// The index read on its own: what a transfer saves reads back, and only for its own download.
TEST(SliceIndex, ASavedIndexReadsBackForItsDownloadOnly) {
  const std::string validator = teemo::ValidatorText("\"v\xff\"");
  const teemo::IndexKey key{"http://127.0.0.1/f", 1000, validator};
  const std::vector<teemo::Slice> slices{{0, 400, 400}, {400, 600, 17}};
  const std::string text = teemo::SliceIndexText(key, slices);
  const auto back = teemo::ParseSliceIndex(text, key);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].begin, 400);
  EXPECT_EQ((*back)[1].length, 600);
  EXPECT_EQ((*back)[1].done, 17);
  const std::string other_validator = teemo::ValidatorText("\"w\"");
  EXPECT_FALSE(teemo::ParseSliceIndex(text, {key.url, key.size, other_validator}));
  EXPECT_FALSE(teemo::ParseSliceIndex(text, {"http://127.0.0.1/g", key.size, key.validator_text}));
  EXPECT_FALSE(teemo::ParseSliceIndex(text, {key.url, 1001, key.validator_text}));
}

// What the probe's answer says of the file, from its status and header lines as they come.
TEST(ProbeAnswer, SizeRangesAndValidatorComeFromTheLastAnswer) {
  struct Case {
    const char* what;
    long status;
    std::string headers;
    std::optional<teemo::FileInfo> info;
  } cases[] = {
      {"ranges", 206, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/903\r\nETag: \"v1\"\r\n\r\n",
       teemo::FileInfo{903, true, "\"v1\""}},
      {"no ranges", 200, "HTTP/1.1 200 OK\r\ncontent-length: 903\r\nLast-Modified: Sat, 12 Dec 2026\r\n\r\n",
       teemo::FileInfo{903, false, "Sat, 12 Dec 2026"}},
      {"the ETag before Last-Modified", 206,
       "HTTP/1.1 206 x\nLast-Modified: m\nETag: e\nContent-Range: bytes 0-0/5\n", teemo::FileInfo{5, true, "e"}},
      {"a redirect's headers are forgotten", 206,
       "HTTP/1.1 302 Found\r\nETag: old\r\nContent-Length: 9\r\n\r\nHTTP/1.1 206 x\r\n"
       "Content-Range: bytes 0-0/7\r\n\r\n",
       teemo::FileInfo{7, true, ""}},
      {"an unknown total", 206, "HTTP/1.1 206 x\r\nContent-Range: bytes 0-0/*\r\n", teemo::FileInfo{-1, false, ""}},
      {"a total past 64 bits", 206, "HTTP/1.1 206 x\r\nContent-Range: bytes 0-0/99999999999999999999\r\n",
       teemo::FileInfo{-1, false, ""}},
      {"a signed total", 206, "HTTP/1.1 206 x\r\nContent-Range: bytes 0-0/-5\r\n", teemo::FileInfo{-1, false, ""}},
      {"an empty total", 206, "HTTP/1.1 206 x\r\nContent-Range: bytes 0-0/\r\n", teemo::FileInfo{-1, false, ""}},
      {"a length that is no number", 200, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n",
       teemo::FileInfo{-1, false, ""}},
      {"a name that only begins alike", 200, "HTTP/1.1 200 OK\r\nContent-Lengthy: 12\r\nETagx: e\r\n",
       teemo::FileInfo{-1, false, ""}},
      {"another status", 404, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<teemo::FileInfo> info = teemo::ReadProbeAnswer(c.status, c.headers);
    ASSERT_EQ(info.has_value(), c.info.has_value());
    if (!info) continue;
    EXPECT_EQ(info->size, c.info->size);
    EXPECT_EQ(info->ranges, c.info->ranges);
    EXPECT_EQ(info->validator, c.info->validator);
  }
}

}  // namespace
