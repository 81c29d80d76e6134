// The run's own download folder in a folder the person named ("download-directory"): made once
// with a fresh name below that folder, kept while the run lasts, and removed with all the run
// left there as the run ends, whichever way root ends (the task's end, or the stop giving up on
// the task); only a kill leaves it.
//
// Contract:
// - Make is the task's: it makes the folder, or finds the one it made still standing. Once Drop
//   ran, Make refuses: a task given up on never makes or uses the folder again.
// - The lock guards only the folder's state (none, being made, made, dropped); no call into the
//   file system runs under it, so a file system that never answers (a server the person runs)
//   holds the caller of that call and nobody else. Make claims under the lock, does the disk work
//   outside it and publishes under it again; a Drop that came meanwhile wins, and the Make that
//   ends after it removes its own result.
// - Drop marks the folder dropped under the lock and then removes what was published, on a
//   worker it waits for at most its bound: a removal that would block longer leaves the folder
//   with one log line ("download folder ... left: ...") and the caller goes on.
// - The configuration follows the folder: the made folder is held (GlobalConfig::HoldFolder)
//   and is the run's component folder until Drop gives the default one back.
//
// Threads: Make on the install task's thread; Drop from any thread, any number of times.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "installer/run_result.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/thread/mutex.h"

namespace installer {

class DownloadFolder {
 public:
  // The calls into the file system that may block; tests hold them.
  struct Disk {
    // RootFolder::MakeFresh below `named`.
    std::function<platform::RootFolder(const platform::RootFolder& named, std::string_view prefix)> make_fresh;
    // platform::RemoveEntryAt.
    std::function<int(int parent, const char* name)> remove_entry;
  };
  // The longest a Drop waits for the removal.
  static constexpr std::chrono::milliseconds kDropBound{3000};
  // The prefix of the fresh name of the run's own folder.
  static constexpr char kPrefix[] = "kestrim-download-";

  enum class Made {
    kOwn,      // the run's own folder is the component folder
    kDefault,  // not used (logged): the caller makes the default folder
    kFailed,   // dropped already, or swapped since it was made: logged and recorded as the code
  };

  DownloadFolder();
  explicit DownloadFolder(Disk disk);
  ~DownloadFolder();
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;

  // The run's own folder in `named` (empty: none named), for `reader`, the one who reads the
  // log; never in or below one of `own_steps` (folders this run empties or replaces). Failures
  // are recorded as `code`.
  Made Make(InstErrorCode code, const std::filesystem::path& named, const platform::Person& reader,
            const std::vector<std::filesystem::path>& own_steps) EXCLUDES(mutex_);
  // Removes the run's own folder and gives the default component folder back, unless
  // `keep_name` (a task given up on may still read the name: it keeps naming the removed
  // folder). Waits for the removal at most `bound`.
  void Drop(bool keep_name, std::chrono::milliseconds bound = kDropBound) EXCLUDES(mutex_);

  // The folder of `own_steps` that is `named` or holds it, by identity; nothing when none.
  static std::optional<std::filesystem::path> OwnStepHolding(const platform::RootFolder& named,
                                                             const std::vector<std::filesystem::path>& own_steps);

 private:
  enum class State { kNone, kMaking, kMade, kDropped };
  struct Removal;

  // Removes `own` below `named` on a worker, waiting at most `bound`; logs what happened.
  void Remove(std::shared_ptr<const platform::RootFolder> named, std::shared_ptr<const platform::RootFolder> own,
              std::chrono::milliseconds bound) const;

  Disk disk_;
  platform::Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::kNone;
  std::shared_ptr<const platform::RootFolder> named_ GUARDED_BY(mutex_);
  std::shared_ptr<const platform::RootFolder> own_ GUARDED_BY(mutex_);
  std::filesystem::path default_dir_ GUARDED_BY(mutex_);
};

}  // namespace installer
