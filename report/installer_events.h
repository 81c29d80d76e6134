// The installer's own events with the common event parameters: start-up and shut-down stages,
// the self-update check and install errors.
//
// The values the events carry live in the installer's configuration, above this layer; the
// installer hands over a source of them (SetRunFactsSource) at start-up, which copies the
// fields that the install task writes during the run under their guards. Until then the
// events carry the defaults of RunFacts.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/paths/product_paths.h"
#include "base/report/event_sink.h"

namespace kestrim_report {

struct RunFacts {
  // common event parameters
  std::optional<std::string> app_id;
  std::optional<int32_t> app_type;
  uint64_t channel_id = base::kDefaultChannelId;
  std::optional<uint64_t> build_id;
  std::optional<std::string> version;
  std::string merged_install_source;
  bool rjf_installed = false;
  std::string experiment_id;
  std::string sdk_product;
  int32_t engine_type = 0;
  int32_t disk_strategy = -1;
  uint32_t flags = 0;
  int32_t from = 0;
  // window events
  int32_t install_ui = 0;
  bool agreement_accepted = false;
  uint32_t create_start_menu_link = 1;
  uint32_t create_desktop_link = 1;
  uint32_t auto_start_market = 1;
  // error event
  std::string current_component;
  int32_t error_code = 0;
  std::array<int32_t, 4> detail_codes{};
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  int64_t duration_ticks = 0;  // 100 ns units
};

using RunFactsSource = std::function<RunFacts()>;

// Installs (or with an empty function removes) the source of the run's facts.
void SetRunFactsSource(RunFactsSource source);

// The run's facts now (the defaults while no source is installed).
RunFacts CurrentRunFacts();

// "popup_sdk_install" when the "install-ui" option is 1, else "popup_install".
std::string PageId(const RunFacts& facts);

// The 16 common event parameters, replacing keys already present.
void AddCommonEventParams(base::EventParams& params);

// "installer_stage": state, begin ("1"/"0"), type, duration (ms).
void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration_ms);

// "installer_update": update_step (0 an update is due, 1 download and start), result.
void ReportInstallerUpdate(int32_t update_step, bool result);

// A copy of the analytics client's device identifier (VantorClient::VantorDeviceId).
std::string VantorDeviceId();

// "dt_error" with the run's error codes and texts; `params` (usually empty) is filled in place.
void ReportInstallError(base::EventParams& params);

}  // namespace kestrim_report
