// The common base of the install flows (fresh install and re-install).
//
// It keeps what both flows share: the component list, a weak link to the front end, the
// caller's control state (run, pause, stop), the run's status with its completion signal, and
// the notifications through which every step is made known three ways at once: a state record
// for the calling processes (PublishInstallState), an analytics event and an InstallNotice for
// the front end. A failing stage ends with BadExit.
//
// Each flow's Main returns the run's InstErrorCode (run_result.h), which it also recorded in
// the configuration.
//
// The stop's word: a stopped task ends at its next safe point, in its failure path or at its
// completion, and settles there (Settle) before it changes anything more; the front end's stop
// waits for that, at most its bound, and then gives up on the task (Abandon). One of the two
// wins, under one lock. A task given up on changes nothing on the machine from then on: each of
// its later steps finds it abandoned and ends without a word (no failure path, no registration,
// no set-up), so the machine stays as it was when the bound passed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/data/client_update_info.h"
#include "installer/flow/download_folder.h"
#include "installer/flow/run_ending.h"
#include "installer/flow/task_activity.h"
#include "installer/flow/unzip_tool.h"
#include "installer/run_result.h"
#include "installer/flow/install_notify.h"
#include "platform/clock.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"
#include "platform/file/unique_fd.h"
#include "platform/thread/mutex.h"

enum InstallStatus : int32_t {
  kStatusNone = 0,
  kStatusStarted = 1,
  kStatusDownloadInit = 2,
  kStatusDownloading = 3,
  kStatusDownloaded = 4,
  kStatusInstallBegin = 5,
  kStatusInstalling = 6,
  kStatusInstalled = 7,
  kStatusComplete = 8,
  kStatusFailed = 100,
  kStatusCanceled = 101,
};

enum InstallControl : int32_t { kControlRunning = 0, kControlPaused = 1, kControlStopped = 2 };

// Steady clock in nanoseconds; wall clock in 100-ns units.
using platform::SteadyNowNs;
int64_t WallNowTicks();
// Milliseconds from a SteadyNowNs reading until now, as the duration events carry them.
int32_t ElapsedMs(int64_t since_ns);

class InstallImpl {
 public:
  // Sleeps of the flows (retry pauses, file waits, the speed strategy). The default waits on the
  // control condition, so that a stop ends it early.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  explicit InstallImpl(const std::shared_ptr<IInstallNotify>& notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  virtual InstErrorCode Main() = 0;
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;

  void NotifyStart();
  void NotifyComplete();
  void NotifyError();
  void NotifyCancel();
  void NotifyInstallStart();
  void NotifyInstalling(uint64_t index, ComponentType kind);
  void NotifyInstallEnd();
  // The stop gives up on the task unless it settled first; any thread. True when it did: the
  // task's later records are dropped (GlobalConfig::LeaveTask), the log names a "Setup.exe"
  // still running, and the caller hears the run removed now; states the task publishes later
  // are dropped, so that this one stays the last.
  bool Abandon();
  // Waits until the task settled, at most `limit`.
  bool WaitSettled(std::chrono::milliseconds limit);
  bool abandoned() const { return ending_->given_up(); }
  // The run's ending this flow's task end is a part of (RunEnding): the front end's own, given
  // before the task starts; by default one of the flow's.
  void ShareEnding(std::shared_ptr<installer::RunEnding> ending);
  const installer::RunEnding& ending() const { return *ending_; }
  // Binds the results recorded on the calling thread, the task's, to this flow (see Abandon).
  void BindTaskThread() const;

  // Logs the message; then, unless the stop gave up on the task, settles, removes the product
  // key (unless a re-install is due), ends the run with NotifyCancel (kInstDownloadStopped,
  // kInstTaskStopped) or NotifyError, and returns the recorded code.
  InstErrorCode BadExit(const std::string& message);
  // A safe point, between steps (none under way): true, with `code` recorded, when the front end
  // has asked the task to stop; the failure path that follows settles the task first. A step
  // under way (an extraction, a "Setup.exe", the registration) is never cut short: the stop
  // waits for it, within its bound.
  bool StopsBefore(const std::string& step, InstErrorCode code = kInstTaskStopped);

  bool IsFinished() const;
  int32_t status() const { return status_.load(); }
  int32_t control() const;

  // Waits on the completion condition until the run is finished or the time passed.
  bool WaitFinished(std::chrono::milliseconds limit);

  // Makes `folder` (and what is missing above it) only below parents nobody but root can
  // change (platform/file/root_tree.h): root installs, extracts and runs programs there. A
  // refusal is logged with the failing step and recorded as `code`; nothing is removed. The
  // folder made is held for the rest of the run (GlobalConfig::HoldFolder).
  bool MakeRootFolder(const std::filesystem::path& folder, InstErrorCode code);
  // The folder this run's archives are in (GlobalConfig::component_dir), made and held for
  // `code`: by default "Component" in the data folder (MakeRootFolder). A run that downloads
  // (`downloading`) into a folder the person named ("download-directory") makes a folder of its
  // own in it, when the person can reach into that folder (else one line that tells nothing of
  // what stands there, platform::kBeyondReach), it exists and passes the root-only rule (a disk
  // folder, never on the kernel's file systems) and it is neither in nor below a folder this
  // run's own steps empty or replace (the install folder, an extraction folder); else logged,
  // and the default folder. The folder made has a fresh name (RootFolder::MakeFresh) and is
  // held, so that root neither makes a chain of the person's folders nor writes over a file it
  // did not write there. Once made, the run keeps it: a later call only checks it still stands.
  bool MakeDownloadFolder(InstErrorCode code, bool downloading);
  // Removes this run's own folder in the folder the person named, with all the run left there
  // (archives, the downloader's part and index files), and takes the default download folder
  // back; nothing when the run has none. Called as the run ends, whatever its result: by the
  // task at its end, and by the stop when it gives up on the task (Abandon), so that nothing of
  // a run stays in a folder the person named, whichever way root ends; only a kill leaves it.
  // Once it ran, MakeDownloadFolder refuses: a task given up on never makes or uses the folder
  // again (an extraction under way reads the archive it opened). Any thread.
  void DropDownloadFolder();
  // Whether every folder the run holds still stands at its path, no machine folder was refused
  // and everything below the install and data folders passes the rule; the first fault
  // (GlobalConfig::UnsoundFolder) is logged and recorded as `code`. Root extracted and ran
  // "Setup.exe" there by path: what it wrote may have gone elsewhere, or be left for others to
  // change, so the run fails.
  bool HeldFoldersStand(InstErrorCode code);

  // The component's archive in the download folder (GlobalConfig::component_dir), opened once
  // relative to that folder as the run holds it (else as the root-only rule opens it now): never
  // through a link, and a regular file by its descriptor. Invalid, errno set, otherwise. What is
  // checked through the descriptor is what is extracted from it: the archive is never opened by
  // its name again.
  platform::UniqueFd OpenArchive(const data::Component& component) const;

  // Install-stage steps shared by the flows.
  bool ReleaseUnzipTool();
  // Extracts the archive this run checked and held (checked_archives_), else the one opened now
  // (an install stage whose archives an earlier run downloaded and checked), from its descriptor.
  bool UnzipComponent(const data::Component& component, const std::filesystem::path& folder);
  bool CheckIntegrity(const data::Component& component, const std::filesystem::path& folder);
  bool ExecuteSetup(const data::Component& component, const std::filesystem::path& folder);
  bool WaitForFileLanded(const std::vector<std::filesystem::path>& paths);
  bool SetPreRegistry();
  bool SetPostRegistry();
  bool SetUninstallEntry();
  bool SetAutoStartSwitch();

  const std::filesystem::path& unzip_tool_path() const { return unzip_tool_path_; }
  const std::vector<data::Component>& components() const { return components_; }

  // Tests replace the sleeper before Main runs.
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Called before each extraction try (0, 1, 2) with the archive held; tests set it before Main
  // runs.
  void set_before_extraction(std::function<void(int attempt)> hook) { before_extraction_ = std::move(hook); }
  // Called at each step's end (an extraction's, a "Setup.exe"'s), before the task takes in how
  // the stop found it; tests set it before Main runs.
  void set_at_step_end(std::function<void()> hook) { at_step_end_ = std::move(hook); }
  // Whom the run's answers about paths are for (the log the person reads); by default the
  // interactive user (platform::InteractivePerson). Tests set it before Main runs.
  void set_person(platform::Person person) { person_ = std::move(person); }

  // The extraction folder of a component: "Component/<name>" in the data folder.
  static std::filesystem::path ExtractionFolder(const data::Component& component);

 protected:
  platform::Person LogReader() const;
  // The folders this run's own steps empty or replace (the install folder, the extraction
  // folders): no download folder of the run's own is made in or below one of them.
  std::vector<std::filesystem::path> OwnSteps() const;
  // Publishes a state with this run's configuration (PublishInstallState).
  void Publish(const std::string& state, float progress = 0, const std::string& completed = {},
               const std::string& total = {});
  void Post(const InstallNotice& notice);
  void SetFinalStatus(int32_t status);
  void Sleep(std::chrono::milliseconds span);
  // The install stage's waits run to their end whatever the control state (a stop does not
  // shorten the wait for a file); tests replace them through the sleeper too.
  void StageSleep(std::chrono::milliseconds span);
  // Blocks while paused; false when the flow is stopped.
  bool WaitWhilePaused();
  // The task ends here, unless the stop gave up on it first: true when it settled (see above).
  bool Settle();
  // A step under way (an extraction, a "Setup.exe") has ended. When the stop has asked the task
  // to end, the task settles here: from here it goes only to its next safe point and its
  // failure path, which the stop waits for, so the bound counts the step to its own end.
  // False when the stop gave up on the task first: the task then goes no further than this
  // step's end, and says nothing of the step's outcome.
  bool StepEnded();
  // True when the stop gave up on the task: `step` is not begun.
  bool LeftBefore(const std::string& step);
  // The end of a task the stop gave up on: finished, without a word to anybody.
  InstErrorCode EndAbandoned();

  std::atomic<int32_t> status_{kStatusNone};
  // One state published at a time: the stop's "removed" comes after a state of the task or
  // before none (Publish drops those of a task given up on).
  platform::Mutex publish_mutex_;
  int32_t control_ GUARDED_BY(control_mutex_) = kControlRunning;
  mutable platform::Mutex control_mutex_;
  std::condition_variable control_cv_;
  // The task's end (RunEnding::task_end) is decided under completion_mutex_, where the stop
  // waits for it; the stop's own Abandon takes the publication lock only after it.
  mutable platform::Mutex completion_mutex_ ACQUIRED_BEFORE(publish_mutex_);
  std::condition_variable completion_cv_;
  std::shared_ptr<installer::RunEnding> ending_ = std::make_shared<installer::RunEnding>();
  // The step under way on the task's thread, for the log of a stop that gives up on the task:
  // what it was doing and what it may leave. Set for its scope; steps do not nest.
  class StepUnderWay : public installer::TaskActivity::Step {
   public:
    StepUnderWay(InstallImpl& flow, std::string what, std::string left)
        : Step(flow.activity_, std::move(what), std::move(left)) {}
  };
  // What the task is doing, and the component's "Setup.exe" while it runs.
  installer::TaskActivity activity_;
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  int64_t install_start_ = 0;
  int64_t component_install_start_ = 0;
  int64_t download_start_ = 0;
  int64_t component_download_start_ = 0;
  std::filesystem::path unzip_tool_path_;
  installer::UnzipTool unzip_tool_;  // the written "7za.dll", loaded through its descriptor
  // Each archive whose MD5 this run checked, by component name, held open from the check to its
  // extraction. The task thread only.
  std::map<std::string, platform::UniqueFd> checked_archives_;
  Sleeper sleeper_;
  std::function<void(int)> before_extraction_;
  std::function<void()> at_step_end_;
  std::optional<platform::Person> person_;
  // This run's own folder in the folder the person named (MakeDownloadFolder).
  installer::DownloadFolder download_folder_;
};
