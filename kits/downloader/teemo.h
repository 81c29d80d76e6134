// Segmented, resumable HTTP downloader over the libcurl multi interface.
//
// One downloader serves one flow: Start fetches a URL into a target file with up to the thread
// count of parallel slices and returns a shared future of the result. Data goes to
// "<target>.part" with an index "<target>.index" beside it (URL, size, validator, slices with
// their done bytes), flushed every second and on pause, stop and failure (a download that ends
// within its first second writes none); a later start resumes when URL, size and validator still
// match. The probe for the size goes first, and the first slice takes over its connection. An
// OFD lock on the part file keeps two processes off one target. Pause drops the connections, resume re-opens them at the saved offsets. A connection
// cut after it wrote some bytes, whatever the cause, is followed by a new one from the slice's
// last byte written; one that wrote nothing ends the download with its failure. Servers without
// ranges (or without a size) get one slice that starts from zero each time. A connection whose
// slice is done takes over half of the bytes of the slice with the most left, when that one's
// connection has run a second and would need more than another half at its speed, so a slow or
// stalled connection does not hold the download back.
//
// Callbacks run on the download's own thread; Pause, Resume and Stop may be called from any
// thread, including from inside the callbacks. No callback runs after the result callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread/mutex.h"

namespace teemo {

// The results a download can end with. The numbers are fixed: those without a name here are
// never returned and keep only their text in GetResultString.
enum Result : int {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  ALREADY_DOWNLOADING = 9,
  DOWNLOADING_OR_PAUSED = 10,
  NO_ENOUGH_DISK_SPACE = 11,
  CANCELED = 12,
  TARGET_LOCKED = 14,
  OPEN_INDEX_FILE_FAILED = 15,
  RENAME_TMP_FILE_FAILED = 16,
  CREATE_TARGET_FOLDER_FAILED = 17,
  CREATE_TMP_FILE_FAILED = 18,
  WRITE_FILE_FAILED = 19,
  FLUSH_FILE_FAILED = 20,
  HTTP_STATUS_ERROR = 21,
  NETWORK_TRANSFER_FAILED = 22,
  NETWORK_CONN_TIMEOUT = 23,
  NETWORK_READ_TIMEOUT = 24,
  SIZE_MISMATCH = 25,
  UNSUPPORTED_PROTOCOL = 26,
  NOT_CLEARLY_RESULT = 27,
};

// The result's name, "SUCCESSED" to "NOT_CLEARLY_RESULT".
const char* GetResultString(int result);

// Removes what a download of target_path keeps for a later resume (its part file and index),
// once the caller has taken the file from elsewhere or given the download up. Call it only while
// no download of that target runs.
void DiscardPartial(const std::string& target_path);

enum class State { kIdle, kDownloading, kPaused };

using ResultFunctor = std::function<void(Result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedFunctor = std::function<void(int64_t bytes_since_last_call)>;

struct Options {
  std::chrono::milliseconds connect_timeout{15000};
  // A slice below 1 byte/s for this long fails the transfer.
  std::chrono::milliseconds low_speed_time{60000};
  std::chrono::milliseconds flush_interval{1000};
  std::chrono::milliseconds speed_interval{1000};
  std::chrono::milliseconds progress_interval{250};
  // Slices are never smaller than this, so small files take few connections.
  int64_t min_slice_size = 1 << 20;
};

class Teemo {
 public:
  explicit Teemo(Options options = {});
  ~Teemo();  // stops a running download and waits for its thread
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // 1..100 parallel slices; other values are refused and the count stays. Takes effect at the
  // next start.
  Result SetThreadNum(int32_t count);
  int32_t thread_num() const { return thread_num_.load(); }

  // Starts a download. While one runs, the returned future is ready at once with
  // ALREADY_DOWNLOADING and no callback is called.
  std::shared_future<Result> Start(const std::string& url, const std::string& target_path,
                                   ResultFunctor on_result, ProgressFunctor on_progress = {},
                                   SpeedFunctor on_speed = {});

  void Pause();
  void Resume();
  // Ends the running download with CANCELED (its index is kept for a later resume).
  void Stop();

  State state() const { return state_.load(); }
  bool IsDownloading() const { return state() == State::kDownloading; }
  bool IsPaused() const { return state() == State::kPaused; }
  bool IsIdle() const { return state() == State::kIdle; }

 private:
  struct Job;
  Result Run(Job& job);
  void Join();

  const Options options_;
  std::atomic<int32_t> thread_num_{1};
  std::atomic<State> state_{State::kIdle};

  // Control of the running download: a stop flag and a pause epoch bumped by Pause and Resume,
  // both read by the download thread between transfers.
  platform::Mutex control_mutex_;
  std::condition_variable control_signal_;
  bool stop_requested_ GUARDED_BY(control_mutex_) = false;
  bool pause_requested_ GUARDED_BY(control_mutex_) = false;
  uint64_t pause_epoch_ GUARDED_BY(control_mutex_) = 0;

  std::mutex start_mutex_;
  std::thread worker_;
};

}  // namespace teemo
