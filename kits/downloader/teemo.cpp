#include "kits/downloader/teemo.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kits/curl/curl_api.h"
#include "kits/curl/curl_setup.h"
#include "kits/downloader/probe_answer.h"
#include "kits/downloader/slice_index.h"
#include "platform/file/lock_file.h"
#include "platform/file/replace_file.h"
#include "platform/file/unique_fd.h"
#include "platform/thread/mutex.h"
#include "platform/text/url_scheme.h"

namespace teemo {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kits::curl::Curl;

namespace {

// Every number's text, including those no download returns.
constexpr const char* kResultNames[] = {
    "SUCCESSED",
    "UNKNOWN_ERROR",
    "INVALID_URL",
    "INVALID_INDEX_FORMAT",
    "INVALID_TARGET_FILE_PATH",
    "INVALID_THREAD_NUM",
    "INVALID_NETWORK_CONN_TIMEOUT",
    "INVALID_NETWORK_READ_TIMEOUT",
    "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
    "ALREADY_DOWNLOADING",
    "DOWNLOADING_OR_PAUSED",
    "NO_ENOUGH_DISK_SPACE",
    "CANCELED",
    "FETCH_FILE_INFO_FAILED",
    "TARGET_LOCKED",
    "OPEN_INDEX_FILE_FAILED",
    "RENAME_TMP_FILE_FAILED",
    "CREATE_TARGET_FOLDER_FAILED",
    "CREATE_TMP_FILE_FAILED",
    "WRITE_FILE_FAILED",
    "FLUSH_FILE_FAILED",
    "HTTP_STATUS_ERROR",
    "NETWORK_TRANSFER_FAILED",
    "NETWORK_CONN_TIMEOUT",
    "NETWORK_READ_TIMEOUT",
    "SIZE_MISMATCH",
    "UNSUPPORTED_PROTOCOL",
    "NOT_CLEARLY_RESULT",
};

struct EasyDeleter {
  void operator()(CURL* h) const { Curl().curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const { Curl().curl_share_cleanup(s); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { Curl().curl_multi_cleanup(m); }
};

// Options shared by the probe and the slices: the secure defaults of every transfer, redirects
// followed, and a slice below 1 byte/s for the low-speed time fails.
void SetCommonOptions(CURL* h, const std::string& url, const Options& o) {
  kits::curl::ApplySecureDefaults(h, url, {o.connect_timeout, true, nullptr});
  Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Curl().curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                          std::max(1L, static_cast<long>(o.low_speed_time.count() / 1000)));
  Curl().curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
}

Result FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return SUCCESSED;
    case CURLE_UNSUPPORTED_PROTOCOL: return UNSUPPORTED_PROTOCOL;
    case CURLE_URL_MALFORMAT: return INVALID_URL;
    case CURLE_HTTP_RETURNED_ERROR: return HTTP_STATUS_ERROR;
    case CURLE_OPERATION_TIMEDOUT: return NETWORK_READ_TIMEOUT;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST: return NETWORK_CONN_TIMEOUT;
    case CURLE_WRITE_ERROR: return WRITE_FILE_FAILED;
    default: return NETWORK_TRANSFER_FAILED;
  }
}

// See Transfer::TakeOver.
constexpr std::chrono::duration<double> kSpeedKnownAfter{1.0};
constexpr std::chrono::duration<double> kWorthSplitting{0.5};

// An index is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t kMaxIndexBytes = 1 << 20;

std::optional<std::string> ReadIndexText(const fs::path& path) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::nullopt;
  return platform::ReadAll(in.get(), kMaxIndexBytes);
}

}  // namespace

void DiscardPartial(const std::string& target_path) {
  std::error_code ec;
  fs::remove(target_path + ".part", ec);
  fs::remove(target_path + ".index", ec);
  // An index write cut short by a kill leaves its fresh file, ".<name>.index.<random>.tmp".
  const fs::path target(target_path);
  const std::string prefix = "." + target.filename().string() + ".index.";
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".tmp")) fs::remove(it->path(), ec);
  }
}

const char* GetResultString(int result) {
  if (result < 0 || result >= static_cast<int>(std::size(kResultNames))) return "NOT_CLEARLY_RESULT";
  return kResultNames[result];
}

struct Teemo::Job {
  std::string url;
  fs::path target;
  ResultFunctor on_result;
  ProgressFunctor on_progress;
  SpeedFunctor on_speed;
  std::promise<Result> promise;
};

namespace {

// One download in progress: the part file, its slices and the index beside it. The download's
// thread owns it; the periodic saves of the index run on a flusher thread of its own, since
// flushing the part file takes long enough to starve the connections of reads.
class Transfer {
 public:
  Transfer(const Options& options, std::string url, fs::path target)
      : options_(options), url_(std::move(url)), target_(std::move(target)) {
    part_ = target_;
    part_ += ".part";
    index_ = target_;
    index_ += ".index";
    // The probe and the slices keep their connections in one cache, so the first slice goes on
    // the probe's connection (a second TLS handshake costs more than a small file's transfer).
    if (share_) {
      Curl().curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      Curl().curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Transfer() { StopFlusher(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result Open() {
    std::error_code ec;
    const fs::path folder = target_.parent_path();
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      if (!fs::is_directory(folder, ec)) return CREATE_TARGET_FOLDER_FAILED;
    }
    fd_ = std::make_unique<platform::UniqueFd>(
        ::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_->get() < 0) return CREATE_TMP_FILE_FAILED;
    if (!platform::TryLockFile(fd_->get(), platform::LockType::kExclusive)) return TARGET_LOCKED;
    // The index is replaced in the folder the part file was made in.
    folder_.reset(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_) return OPEN_INDEX_FILE_FAILED;
    return SUCCESSED;
  }

  // Asks for the first byte to learn the size, range support and validator. A ranged answer is
  // read to its end, so that its connection stays open for the first slice.
  Result Probe(const std::function<bool()>& cancelled) {
    Easy h(Curl().curl_easy_init());
    if (!h) return UNKNOWN_ERROR;
    SetOptions(h.get());
    Curl().curl_easy_setopt(h.get(), CURLOPT_RANGE, "0-0");
    struct Ctx {
      CURL* handle;
      ProbeHeaders headers;
      int64_t body = 0;
      const std::function<bool()>* cancelled;
    } ctx{h.get(), {}, 0, &cancelled};
    Curl().curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* p) -> size_t {
      static_cast<Ctx*>(p)->headers.AddLine(std::string_view(data, n));
      return n;
    });
    Curl().curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &ctx);
    // The one byte of a ranged answer is taken; a whole body (no ranges) is not wanted.
    Curl().curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void* p) -> size_t {
      auto* c = static_cast<Ctx*>(p);
      long status = 0;
      Curl().curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
      c->body += static_cast<int64_t>(n);
      return status == 206 && c->body <= 1 ? n : 0;
    });
    Curl().curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &ctx);
    Curl().curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    Curl().curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION,
                            +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                              return (*static_cast<Ctx*>(p)->cancelled)() ? 1 : 0;
                            });
    Curl().curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &ctx);
    const CURLcode rc = Curl().curl_easy_perform(h.get());
    if (rc == CURLE_ABORTED_BY_CALLBACK) return CANCELED;
    long status = 0;
    Curl().curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return FromCurl(rc);
    std::optional<FileInfo> info = ctx.headers.Info(status);
    if (!info) return HTTP_STATUS_ERROR;
    info_ = std::move(*info);
    return SUCCESSED;
  }

  // Resumes from the index when it still describes this download, else lays out new slices.
  Result Prepare(int32_t thread_num) {
    if (LoadIndex()) return SUCCESSED;
    slices_.clear();
    // A fresh part file of the full size (sparse), so that its size identifies it on resume.
    if (::ftruncate(fd_->get(), 0) != 0 || (info_.size > 0 && ::ftruncate(fd_->get(), info_.size) != 0)) {
      return WRITE_FILE_FAILED;
    }
    if (!info_.ranges || info_.size <= 0) {
      slices_.push_back({0, info_.size, 0});
    } else {
      int64_t count = std::clamp<int64_t>(info_.size / std::max<int64_t>(1, options_.min_slice_size), 1, thread_num);
      const int64_t base = info_.size / count;
      int64_t at = 0;
      for (int64_t i = 0; i < count; ++i) {
        const int64_t len = i + 1 == count ? info_.size - at : base;
        slices_.push_back({at, len, 0});
        at += len;
      }
    }
    struct statvfs vfs {};
    const fs::path folder = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
    if (info_.size > 0 && ::statvfs(folder.c_str(), &vfs) == 0 &&
        static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) < info_.size) {
      return NO_ENOUGH_DISK_SPACE;
    }
    // No index yet: until bytes arrive it would claim none, and the first periodic save (or a
    // pause, stop or failure) writes it; a download that ends sooner never needs one.
    return SUCCESSED;
  }

  int64_t total() const { return std::max<int64_t>(info_.size, 0); }
  int64_t downloaded() const {
    int64_t sum = 0;
    for (const Slice& s : slices_) sum += s.done;
    return sum;
  }
  bool complete() const {
    if (info_.size < 0) return slices_.size() == 1 && single_finished_;
    return std::all_of(slices_.begin(), slices_.end(), [](const Slice& s) { return s.complete(); });
  }

  // Saves the index now, on this thread, once the flusher has finished what it was doing.
  bool SaveIndex() {
    if (!resumable()) return true;
    std::unique_lock lock(flush_mutex_);
    flush_signal_.wait(lock, [&] { return !flushing_; });
    flush_pending_.reset();
    return WriteIndex(slices_);
  }

  // Hands the slices as they stand to the flusher thread and returns at once; false once a save
  // has failed. A save still waiting is replaced by this newer one.
  bool SaveIndexInBackground() {
    if (!resumable()) return true;
    std::lock_guard lock(flush_mutex_);
    if (flush_failed_) return false;
    flush_pending_ = slices_;
    if (!flusher_.joinable()) flusher_ = std::thread([this] { FlushLoop(); });
    flush_signal_.notify_all();
    return true;
  }

  Result Finish() {
    StopFlusher();
    if (info_.size >= 0 && downloaded() != info_.size) return SIZE_MISMATCH;
    if (::fsync(fd_->get()) != 0) return FLUSH_FILE_FAILED;
    if (::rename(part_.c_str(), target_.c_str()) != 0) return RENAME_TMP_FILE_FAILED;
    std::error_code ec;
    fs::remove(index_, ec);
    return SUCCESSED;
  }

  // Re-splits for a connection that is free (see SplitInHalf): the position of the slice it is
  // to fetch, or nothing. An unfinished slice no connection fetches is taken whole. Only a slice
  // whose connection's speed is known (it has fetched a smallest slice since its first bytes, or
  // has run for kSpeedKnownAfter) and that would not finish within kWorthSplitting at that speed
  // gives bytes away: a new connection would hardly be quicker for a slice about to end, and the
  // bytes in flight past a cut are lost.
  std::optional<std::size_t> TakeOver() {
    if (!resumable()) return std::nullopt;
    for (std::size_t i = 0; i < slices_.size(); ++i) {
      if (!slices_[i].complete() && !Fetched(i)) return i;
    }
    const auto now = Clock::now();
    const auto worth_splitting = [&](std::size_t i) {
      for (const auto& [handle, active] : handle_slice_) {
        if (active.slice != i) continue;
        const double age = std::chrono::duration<double>(now - active.opened).count();
        double speed = 0;
        if (active.done_at_first >= 0 && slices_[i].done - active.done_at_first >= options_.min_slice_size) {
          const double seconds = std::chrono::duration<double>(now - active.first_data).count();
          speed = static_cast<double>(slices_[i].done - active.done_at_first) / std::max(seconds, 1e-3);
        } else if (age >= kSpeedKnownAfter.count()) {
          speed = static_cast<double>(slices_[i].done - active.done_at_open) / age;
        } else {
          return false;
        }
        return static_cast<double>(slices_[i].length - slices_[i].done) > speed * kWorthSplitting.count();
      }
      return false;
    };
    const std::optional<std::size_t> most = MostLeft(slices_, worth_splitting);
    if (!most) return std::nullopt;
    const std::optional<std::size_t> taken = SplitInHalf(slices_, *most, options_.min_slice_size);
    if (taken) {
      for (auto& [handle, active] : handle_slice_) active.slice += active.slice >= *taken ? 1 : 0;
    }
    return taken;
  }

  // Creates the transfer of one slice from its saved offset; the handle keeps `slice` as data.
  Easy MakeSliceHandle(std::size_t i) {
    Slice& s = slices_[i];
    if (!resumable()) s.done = 0;  // without ranges a new connection starts from zero
    Easy h(Curl().curl_easy_init());
    if (!h) return h;
    SetOptions(h.get());
    if (info_.ranges) {
      const std::string range = std::to_string(s.begin + s.done) + "-" + std::to_string(s.begin + s.length - 1);
      Curl().curl_easy_setopt(h.get(), CURLOPT_RANGE, range.c_str());
    }
    Curl().curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Transfer::OnData);
    Curl().curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, h.get());
    Curl().curl_easy_setopt(h.get(), CURLOPT_PRIVATE, this);
    handle_slice_[h.get()] = {i, Clock::now(), s.done};
    return h;
  }

  void Forget(CURL* h) { handle_slice_.erase(h); }
  // Whether the connection wrote bytes of its slice that a new connection can go on from.
  bool Advanced(CURL* h) const {
    const Active& active = handle_slice_.at(h);
    return resumable() && slices_[active.slice].done > active.done_at_open;
  }
  std::size_t SliceOf(CURL* h) const { return handle_slice_.at(h).slice; }
  const std::vector<Slice>& slices() const { return slices_; }
  void MarkSingleFinished() { single_finished_ = true; }
  Result write_error() const { return write_error_; }
  int64_t TakeReceived() { return std::exchange(received_, 0); }

 private:
  bool resumable() const { return info_.ranges && info_.size > 0; }
  void SetOptions(CURL* h) const {
    SetCommonOptions(h, url_, options_);
    if (share_) Curl().curl_easy_setopt(h, CURLOPT_SHARE, share_.get());
  }
  bool Fetched(std::size_t slice) const {
    return std::any_of(handle_slice_.begin(), handle_slice_.end(),
                       [&](const auto& entry) { return entry.second.slice == slice; });
  }

  // Data on disk first, then the index that claims it, so a crash never claims unwritten bytes.
  bool WriteIndex(const std::vector<Slice>& slices) const {
    if (::fdatasync(fd_->get()) != 0) return false;
    const std::string validator = ValidatorText(info_.validator);
    return platform::ReplaceFileAt(folder_.get(), index_.filename().native(),
                                   SliceIndexText({url_, info_.size, validator}, slices), {}) == 0;
  }

  void FlushLoop() {
    std::unique_lock lock(flush_mutex_);
    while (true) {
      flush_signal_.wait(lock, [&] { return flush_pending_ || flusher_stop_; });
      if (flusher_stop_) return;
      const std::vector<Slice> slices = std::move(*flush_pending_);
      flush_pending_.reset();
      flushing_ = true;
      lock.unlock();
      const bool ok = WriteIndex(slices);
      lock.lock();
      flushing_ = false;
      if (!ok) flush_failed_ = true;
      flush_signal_.notify_all();
    }
  }

  // Ends the flusher thread once its save in progress is done; a save still waiting is dropped.
  void StopFlusher() {
    {
      std::lock_guard lock(flush_mutex_);
      flusher_stop_ = true;
      flush_signal_.notify_all();
    }
    if (flusher_.joinable()) flusher_.join();
  }

  // The saved slices, when the index describes this download and its numbers hold (see
  // ParseSliceIndex). Any other index is ignored and the download starts afresh.
  bool LoadIndex() {
    if (!resumable()) return false;
    const std::optional<std::string> text = ReadIndexText(index_);
    if (!text) return false;
    struct stat st {};
    if (::fstat(fd_->get(), &st) != 0 || st.st_size != info_.size) return false;
    const std::string validator = ValidatorText(info_.validator);
    std::optional<std::vector<Slice>> slices = ParseSliceIndex(*text, {url_, info_.size, validator});
    if (!slices) return false;
    slices_ = std::move(*slices);
    return true;
  }

  static size_t OnData(char* data, size_t, size_t n, void* easy) {
    Transfer* self = nullptr;
    Curl().curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &self);
    Active& active = self->handle_slice_.at(static_cast<CURL*>(easy));
    Slice& s = self->slices_[active.slice];
    if (active.done_at_first < 0) {
      active.first_data = Clock::now();
      active.done_at_first = s.done;
    }
    long status = 0;
    Curl().curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_RESPONSE_CODE, &status);
    // A server that answers a ranged request with the whole body would corrupt the file.
    if (self->info_.ranges && status != 206) {
      self->write_error_ = HTTP_STATUS_ERROR;
      return 0;
    }
    int64_t take = static_cast<int64_t>(n);
    if (s.length >= 0) take = std::min(take, s.length - s.done);
    if (take > 0 && !platform::WriteAllAt(self->fd_->get(), data, static_cast<size_t>(take), s.begin + s.done)) {
      self->write_error_ = WRITE_FILE_FAILED;
      return 0;
    }
    s.done += take;
    self->received_ += take;
    // Bytes past the slice belong to the one split off it: this connection ends here.
    return take == static_cast<int64_t>(n) ? n : 0;
  }

  const Options& options_;
  // Outlives every handle of the download: they are all cleaned up before the transfer ends.
  std::unique_ptr<CURLSH, ShareDeleter> share_{Curl().curl_share_init()};
  std::string url_;
  fs::path target_, part_, index_;
  std::unique_ptr<platform::UniqueFd> fd_;
  platform::UniqueFd folder_;
  FileInfo info_;
  std::vector<Slice> slices_;
  // The slice each connection fetches, and when and where it started and got its first bytes.
  struct Active {
    std::size_t slice;
    Clock::time_point opened;
    int64_t done_at_open;
    Clock::time_point first_data{};
    int64_t done_at_first = -1;  // -1: no bytes yet
  };
  std::unordered_map<CURL*, Active> handle_slice_;
  bool single_finished_ = false;
  Result write_error_ = SUCCESSED;
  int64_t received_ = 0;

  std::mutex flush_mutex_;
  std::condition_variable flush_signal_;
  std::optional<std::vector<Slice>> flush_pending_;
  bool flushing_ = false;
  bool flush_failed_ = false;
  bool flusher_stop_ = false;
  std::thread flusher_;  // last: started after everything it uses exists
};

}  // namespace

Teemo::Teemo(Options options) : options_(std::move(options)) {}

Teemo::~Teemo() {
  Stop();
  Join();
}

Result Teemo::SetThreadNum(int32_t count) {
  if (count < 1 || count > 100) return INVALID_THREAD_NUM;
  thread_num_.store(count);
  return SUCCESSED;
}

void Teemo::Join() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

std::shared_future<Result> Teemo::Start(const std::string& url, const std::string& target_path,
                                        ResultFunctor on_result, ProgressFunctor on_progress,
                                        SpeedFunctor on_speed) {
  std::lock_guard start_lock(start_mutex_);
  auto refuse = [](Result r) {
    std::promise<Result> p;
    p.set_value(r);
    return p.get_future().share();
  };
  if (state_.load() != State::kIdle) return refuse(ALREADY_DOWNLOADING);
  if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) return refuse(DOWNLOADING_OR_PAUSED);
  Join();
  {
    platform::MutexLock lock(control_mutex_);
    stop_requested_ = false;
    pause_requested_ = false;
  }
  auto job = std::make_shared<Job>();
  job->url = url;
  job->target = target_path;
  job->on_result = std::move(on_result);
  job->on_progress = std::move(on_progress);
  job->on_speed = std::move(on_speed);
  auto future = job->promise.get_future().share();
  state_.store(State::kDownloading);
  worker_ = std::thread([this, job] {
    Result result = UNKNOWN_ERROR;
    // Nothing a server sends may end the process from this thread: whatever escapes the
    // download ends it with a failure like any other.
    try {
      result = Run(*job);
    } catch (const std::exception&) {
      result = UNKNOWN_ERROR;
    }
    state_.store(State::kIdle);
    if (job->on_result) job->on_result(result);
    job->promise.set_value(result);
  });
  return future;
}

void Teemo::Pause() {
  platform::MutexLock lock(control_mutex_);
  State expected = State::kDownloading;
  if (!state_.compare_exchange_strong(expected, State::kPaused)) return;
  pause_requested_ = true;
  ++pause_epoch_;
  control_signal_.notify_all();
}

void Teemo::Resume() {
  platform::MutexLock lock(control_mutex_);
  State expected = State::kPaused;
  if (!state_.compare_exchange_strong(expected, State::kDownloading)) return;
  pause_requested_ = false;
  ++pause_epoch_;
  control_signal_.notify_all();
}

void Teemo::Stop() {
  platform::MutexLock lock(control_mutex_);
  if (state_.load() == State::kIdle) return;
  stop_requested_ = true;
  control_signal_.notify_all();
}

Result Teemo::Run(Job& job) {
  if (job.target.empty() || job.target.filename().empty()) return INVALID_TARGET_FILE_PATH;
  if (!platform::HasScheme(job.url, "http://") && !platform::HasScheme(job.url, "https://")) return job.url.find("://") == std::string::npos ? INVALID_URL : UNSUPPORTED_PROTOCOL;

  auto stopped = [this] {
    platform::MutexLock lock(control_mutex_);
    return stop_requested_;
  };
  Transfer transfer(options_, job.url, job.target);
  if (Result r = transfer.Open(); r != SUCCESSED) return r;
  if (Result r = transfer.Probe(stopped); r != SUCCESSED) return r;
  const std::size_t connections = static_cast<std::size_t>(thread_num_.load());
  if (Result r = transfer.Prepare(static_cast<int32_t>(connections)); r != SUCCESSED) return r;

  std::unique_ptr<CURLM, MultiDeleter> multi(Curl().curl_multi_init());
  std::vector<Easy> handles;
  auto open = [&](std::size_t slice) {
    Easy h = transfer.MakeSliceHandle(slice);
    Curl().curl_multi_add_handle(multi.get(), h.get());
    handles.push_back(std::move(h));
  };
  auto open_all = [&] {
    for (std::size_t i = 0; i < transfer.slices().size(); ++i) {
      if (!transfer.slices()[i].complete()) open(i);
    }
  };
  auto close = [&](CURL* easy) {
    Curl().curl_multi_remove_handle(multi.get(), easy);
    transfer.Forget(easy);
    std::erase_if(handles, [&](const Easy& h) { return h.get() == easy; });
  };
  auto close_all = [&] {
    for (Easy& h : handles) {
      Curl().curl_multi_remove_handle(multi.get(), h.get());
      transfer.Forget(h.get());
    }
    handles.clear();
  };
  auto report_progress = [&] {
    if (job.on_progress) job.on_progress(transfer.total(), transfer.downloaded());
  };

  uint64_t seen_epoch;
  {
    platform::MutexLock lock(control_mutex_);
    seen_epoch = pause_epoch_;
  }
  open_all();
  auto now = Clock::now();
  auto next_flush = now + options_.flush_interval;
  auto next_speed = now + options_.speed_interval;
  auto next_progress = now;
  Result result = SUCCESSED;
  // Short report intervals need the loop to come round as often.
  const int poll_ms = static_cast<int>(std::max<int64_t>(
      1, std::min<int64_t>({100, options_.speed_interval.count(), options_.progress_interval.count()})));

  while (!transfer.complete()) {
    // Control from other threads: stop, or a pause that drops the connections until resumed.
    bool stop = false, paused = false, epoch_changed = false;
    {
      platform::MutexLock lock(control_mutex_);
      stop = stop_requested_;
      paused = pause_requested_;
      epoch_changed = pause_epoch_ != seen_epoch;
      seen_epoch = pause_epoch_;
    }
    if (stop) {
      result = CANCELED;
      break;
    }
    if (epoch_changed || paused) {
      close_all();
      transfer.SaveIndex();
      while (paused && !stop) {
        report_progress();
        platform::MutexLock lock(control_mutex_);
        control_signal_.wait_for(lock.native(), options_.progress_interval,
                                 [&]() REQUIRES(control_mutex_) { return !pause_requested_ || stop_requested_; });
        stop = stop_requested_;
        paused = pause_requested_;
        seen_epoch = pause_epoch_;
      }
      if (stop) {
        result = CANCELED;
        break;
      }
      transfer.TakeReceived();
      next_speed = Clock::now() + options_.speed_interval;
      open_all();
    }

    int running = 0;
    Curl().curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = Curl().curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      const Slice& slice = transfer.slices()[transfer.SliceOf(easy)];
      if (transfer.write_error() != SUCCESSED) {
        result = transfer.write_error();
      } else if (slice.complete()) {
        close(easy);  // done, or cut by us where its slice was split
      } else if (slice.length < 0) {
        if (code == CURLE_OK) transfer.MarkSingleFinished();
        else result = FromCurl(code);
      } else if (transfer.Advanced(easy)) {
        // Cut after some bytes, however: the slice goes on from its last byte written with a
        // new connection (see TakeOver), so what arrived is never asked for again.
        close(easy);
      } else {
        // Nothing came on this connection: a failure, or a body that ended early.
        result = code != CURLE_OK ? FromCurl(code) : SIZE_MISMATCH;
      }
    }
    if (result != SUCCESSED) break;
    // A free connection takes over half of what the slice with the most left lacks.
    while (handles.size() < connections) {
      const std::optional<std::size_t> taken = transfer.TakeOver();
      if (!taken) break;
      open(*taken);
    }

    now = Clock::now();
    if (now >= next_progress) {
      report_progress();
      next_progress = now + options_.progress_interval;
    }
    if (now >= next_speed) {
      const int64_t received = transfer.TakeReceived();
      if (job.on_speed) job.on_speed(received);
      next_speed = now + options_.speed_interval;
    }
    if (now >= next_flush) {
      if (!transfer.SaveIndexInBackground()) {
        result = FLUSH_FILE_FAILED;
        break;
      }
      next_flush = now + options_.flush_interval;
    }
    if (running > 0) Curl().curl_multi_poll(multi.get(), nullptr, 0, poll_ms, nullptr);
  }
  close_all();
  if (result != SUCCESSED) {
    transfer.SaveIndex();
    return result;
  }
  result = transfer.Finish();
  if (result == SUCCESSED) report_progress();
  return result;
}

}  // namespace teemo
