// Test doubles for the install flows: a front end that records the notices it is given, a toast
// backend that records toasts, and a listener for the state messages a real SDK peer receives.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "installer/toast/system_toast.h"
#include "installer/flow/install_notify.h"
#include "tests/support/ipc/child_process.h"

namespace testing_support {

class RecordingFrontEnd : public IInstallNotify {
 public:
  void PostInstallCtrl(const InstallNotice& notice) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(notice);
  }
  void PostAppInstallCtrl(const InstallerAppInstallState&) override {}
  void OnInstallCtrl(InstallNotice) override {}
  void OnAppInstallCtrl(InstallerAppInstallState) override {}
  void OnUserInstallCtrl(InstallCtrl) override {}

  std::vector<InstallNotice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<int32_t> codes() const {
    std::vector<int32_t> out;
    for (const auto& n : notices()) out.push_back(n.code);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InstallNotice> notices_;
};

struct ToastLog {
  std::mutex mutex;
  int initialized = 0;
  std::vector<std::pair<std::string, std::string>> shown;
};

class FakeToastBackend : public system_toast::ToastBackend {
 public:
  FakeToastBackend(std::shared_ptr<ToastLog> log, bool ready) : log_(std::move(log)), ready_(ready) {}
  bool Initialize(const std::string&, const std::string&) override {
    std::lock_guard lock(log_->mutex);
    ++log_->initialized;
    return ready_;
  }
  bool Show(const std::string& first, const std::string& second) override {
    std::lock_guard lock(log_->mutex);
    log_->shown.emplace_back(first, second);
    return true;
  }

 private:
  std::shared_ptr<ToastLog> log_;
  bool ready_;
};

// "kestrim-ipc-peer listen" as the SDK peer (20001) in one namespace; ready once constructed.
class StateListener {
 public:
  explicit StateListener(bool global);
  // The packets received so far (and any arriving within `wait`), decoded.
  std::vector<nlohmann::json> Packets(std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  // The "data" of every 80001 packet.
  std::vector<nlohmann::json> States(std::chrono::milliseconds wait = std::chrono::milliseconds(300));

 private:
  ChildProcess child_;
  std::vector<nlohmann::json> packets_;
};

}  // namespace testing_support
