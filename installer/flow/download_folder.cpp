#include "installer/flow/download_folder.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log/logger.h"
#include "installer/global_config.h"
#include "platform/file/folder_below.h"
#include "platform/file/tree_removal.h"

namespace fs = std::filesystem;

namespace installer {

// One removal's outcome, shared by the worker that removes and the Drop that waits for it: a
// Drop that stops waiting leaves the worker what it needs.
struct DownloadFolder::Removal {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;  // under mutex
  int error = 0;       // under mutex
};

DownloadFolder::DownloadFolder() : DownloadFolder(Disk{}) {}

DownloadFolder::DownloadFolder(Disk disk) : disk_(std::move(disk)) {
  if (!disk_.make_fresh) {
    disk_.make_fresh = [](const platform::RootFolder& named, std::string_view prefix) {
      return named.MakeFresh(prefix, 0755);
    };
  }
  if (!disk_.remove_entry) disk_.remove_entry = platform::RemoveEntryAt;
}

DownloadFolder::~DownloadFolder() { Drop(false); }

DownloadFolder::Made DownloadFolder::Make(InstErrorCode code, const fs::path& folder, const platform::Person& reader,
                                          const std::vector<fs::path>& own_steps) {
  GlobalConfig& config = GetGlobalConfig();
  std::shared_ptr<const platform::RootFolder> made;
  {
    platform::MutexLock lock(mutex_);
    switch (state_) {
      case State::kDropped:
        base::WriteLogLine("download folder of this run already removed: nothing more downloaded or extracted");
        config.RecordResult(code);
        return Made::kFailed;
      case State::kMade:
        made = own_;
        break;
      case State::kMaking:  // the task's own call, made once at a time
      case State::kNone:
        if (folder.empty()) return Made::kDefault;
        state_ = State::kMaking;
        break;
    }
  }
  if (made) {
    // Once made, the run keeps it: a later call only checks it still stands.
    const std::string moved = made->Moved();
    if (moved.empty()) return Made::kOwn;
    const int error = errno;
    base::WriteLogLine("folder {} swapped: {}", made->path().string(), moved);
    config.RecordResult(code, {.detail_code_0 = error, .error_message = made->path().string()});
    return Made::kFailed;
  }
  // Claimed: the disk work runs outside the lock, so that a Drop never waits for it.
  const auto not_made = [&] {
    platform::MutexLock lock(mutex_);
    if (state_ == State::kMaking) state_ = State::kNone;
  };
  // Beyond the person's reach every name answers alike, and nothing is opened or made there:
  // the line names no owner, mode, kind or existence.
  if (!platform::PersonReaches(folder / kPrefix, reader)) {
    base::WriteLogLine("download directory {} not used: {}; downloading into {}", folder.string(),
                       platform::kBeyondReach, config.component_dir.Get().string());
    not_made();
    return Made::kDefault;
  }
  // Only a folder that stands, by the rule (on a file system root trusts:
  // trusted_file_system.h), is used; none is made for it, and none in a folder this run's own
  // steps empty or replace.
  platform::RootFolder named = platform::RootFolder::Open(folder);
  if (named) {
    if (const std::optional<fs::path> own_step = OwnStepHolding(named, own_steps); own_step) {
      base::WriteLogLine("download directory {} not used: in {}, which this run empties or replaces; downloading into {}",
                         folder.string(), own_step->string(), config.component_dir.Get().string());
      not_made();
      return Made::kDefault;
    }
  }
  platform::RootFolder own = named ? disk_.make_fresh(named, kPrefix) : platform::RootFolder();
  if (!own) {
    base::WriteLogLine("download directory {} not used: {}; downloading into {}", folder.string(),
                       platform::ForPerson(folder, named ? own.why() : named.why(), reader),
                       config.component_dir.Get().string());
    not_made();
    return Made::kDefault;
  }
  platform::RootFolder held = named.Sub(own.path().filename());
  auto named_shared = std::make_shared<const platform::RootFolder>(std::move(named));
  auto own_shared = std::make_shared<const platform::RootFolder>(std::move(own));
  {
    platform::MutexLock lock(mutex_);
    if (state_ == State::kMaking) {
      base::WriteLogLine("download folder {} made for this run", own_shared->path().string());
      config.HoldFolder(std::move(held));
      default_dir_ = config.component_dir.Update([&](fs::path& dir) { return std::exchange(dir, own_shared->path()); });
      named_ = named_shared;
      own_ = own_shared;
      state_ = State::kMade;
      return Made::kOwn;
    }
  }
  // Dropped while it was being made: what was made goes too, and nothing is used.
  Remove(named_shared, own_shared, kDropBound);
  base::WriteLogLine("download folder of this run already removed: nothing more downloaded or extracted");
  config.RecordResult(code);
  return Made::kFailed;
}

void DownloadFolder::Drop(bool keep_name, std::chrono::milliseconds bound) {
  std::shared_ptr<const platform::RootFolder> named;
  std::shared_ptr<const platform::RootFolder> own;
  {
    platform::MutexLock lock(mutex_);
    state_ = State::kDropped;
    if (!own_) return;
    named = std::exchange(named_, nullptr);
    own = std::exchange(own_, nullptr);
    GlobalConfig& config = GetGlobalConfig();
    const fs::path path = own->path();
    config.held_folders.Update([&](std::vector<std::shared_ptr<const platform::RootFolder>>& folders) {
      std::erase_if(folders, [&](const auto& f) { return f->path() == path; });
    });
    if (!keep_name) config.component_dir.Set(default_dir_);
  }
  Remove(std::move(named), std::move(own), bound);
}

void DownloadFolder::Remove(std::shared_ptr<const platform::RootFolder> named,
                            std::shared_ptr<const platform::RootFolder> own, std::chrono::milliseconds bound) const {
  auto removal = std::make_shared<Removal>();
  // The worker keeps both descriptors and the removal's state for as long as it runs.
  std::thread([removal, named, own, remove_entry = disk_.remove_entry] {
    const int error = remove_entry(named->fd(), own->path().filename().c_str());
    {
      std::lock_guard lock(removal->mutex);
      removal->ended = true;
      removal->error = error;
    }
    removal->ended_cv.notify_all();
  }).detach();
  std::unique_lock lock(removal->mutex);
  if (!removal->ended_cv.wait_for(lock, bound, [&] { return removal->ended; })) {
    base::WriteLogLine("download folder {} left: its removal did not end within {} ms", own->path().string(),
                       bound.count());
  } else if (removal->error != 0) {
    base::WriteLogLine("download folder {} not removed: {}", own->path().string(), std::strerror(removal->error));
  } else {
    base::WriteLogLine("download folder {} removed", own->path().string());
  }
}

std::optional<fs::path> DownloadFolder::OwnStepHolding(const platform::RootFolder& named,
                                                       const std::vector<fs::path>& own_steps) {
  // Each by the root-only rule, held: one that does not stand is not yet the run's. The same
  // folder or one below it, also through a bind mount (platform/file/folder_below.h).
  for (const fs::path& step : own_steps) {
    const platform::RootFolder held = step.empty() ? platform::RootFolder() : platform::RootFolder::Open(step);
    if (held && platform::SameOrBelow(named.fd(), held.fd())) return step;
  }
  return std::nullopt;
}

}  // namespace installer
