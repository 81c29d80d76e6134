// What reaches the installer's front end from outside its user interface: the install flow's
// notices, the store's app install states and the calling product's controls.
//
// The flow and the IPC handlers hold only weak references to the front end (a shared object)
// and post through PostInstallCtrl, which may be called from any thread; the front end turns
// the notice into work on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/data/component_type.h"

// InstallNotice codes.
enum InstallNoticeCode : int32_t {
  kNoticeStarted = 1,
  kNoticeDownloading = 3,
  kNoticeInstallBegin = 5,
  kNoticeInstalling = 6,
  kNoticeInstallEnd = 7,
  kNoticeComplete = 8,
  kNoticeEnvCheckPassed = 9,
  kNoticeEnvCheckCanceled = 10,
  kNoticeEnvCheckTimeout = 11,
  kNoticeEnvCheckFailed = 12,
  kNoticeFailed = 100,
  kNoticeCanceled = 101,
};

struct InstallNotice {
  int32_t code = 0;
  std::optional<ComponentType> type;
  std::optional<double> percent;
  std::optional<uint64_t> count;
  std::optional<std::string> message;
};

// The calling product's control: 0 resume, 1 pause, 2 stop.
struct InstallCtrl {
  int32_t code = 0;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// The store's state of an app it installs after the hand-off (message 50001).
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = false;
  std::optional<int32_t> app_type;
  std::optional<std::string> engine_name;
  std::optional<int32_t> error_code;
};

// The caller's new install parameters (message 50004).
struct InstallerParams {
  std::string app_id;
  std::string pseudo_protocol;
  std::optional<bool> show;
};

enum InstallCtrlCode : int32_t { kCtrlResume = 0, kCtrlPause = 1, kCtrlStop = 2 };

class IInstallNotify : public std::enable_shared_from_this<IInstallNotify> {
 public:
  virtual ~IInstallNotify() = default;
  // Subscribes this front end to the inbound messages (50001, 50002, 50004, 50005) and, in a
  // download-only installer, the stop query 50001. Call once the object is owned by a
  // shared_ptr: the handlers keep a weak reference and drop what arrives after it is gone.
  void InitIpc();

  virtual void PostInstallCtrl(const InstallNotice& notice) = 0;
  virtual void PostAppInstallCtrl(const InstallerAppInstallState& state) = 0;
  virtual void OnInstallerParams(const InstallerParams& /*params*/) {}
  virtual void OnInstallCtrl(InstallNotice notice) = 0;
  virtual void OnAppInstallCtrl(InstallerAppInstallState state) = 0;
  virtual void OnUserInstallCtrl(InstallCtrl ctrl) = 0;
};
