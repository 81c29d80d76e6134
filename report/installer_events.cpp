/*
 * Holds the process-wide source of run facts and turns its snapshots into the common event
 * parameters and the installer's own events. The source is swapped under a mutex and shared
 * through a shared_ptr, so readers call it outside the lock. Each CurrentRunFacts call invokes the
 * source again, so an event whose parameters are filled by several calls reads several snapshots.
 */
#include "report/installer_events.h"

#include <memory>

#include "base/install/install_flags.h"
#include "platform/thread/mutex.h"
#include "report/reporter.h"
#include "vantor_sdk/src/report/vantor_client.h"

namespace kestrim_report {

namespace {

platform::Mutex g_mutex;
std::shared_ptr<const RunFactsSource> g_source GUARDED_BY(g_mutex);

const char* Bit(uint32_t flags, uint32_t bit) { return base::HasFlag(flags, bit) ? "1" : "0"; }

}  // namespace

void SetRunFactsSource(RunFactsSource source) {
  // The wrapper is built before the lock is taken. An empty function becomes nullptr, so
  // CurrentRunFacts falls back to the defaults.
  auto next = source ? std::make_shared<const RunFactsSource>(std::move(source)) : nullptr;
  platform::MutexLock lock(g_mutex);
  g_source = std::move(next);
}

RunFacts CurrentRunFacts() {
  std::shared_ptr<const RunFactsSource> source;
  {
    platform::MutexLock lock(g_mutex);
    source = g_source;
  }
  // The source runs after the lock is released, so it may take its own locks. The copied pointer
  // keeps a replaced source alive until this call returns.
  return source ? (*source)() : RunFacts{};
}

std::string PageId(const RunFacts& facts) { return facts.install_ui == 1 ? "popup_sdk_install" : "popup_install"; }

std::string VantorDeviceId() { return VantorClient::VantorDeviceId(); }

void AddCommonEventParams(base::EventParams& params) {
  const RunFacts f = CurrentRunFacts();
  // Optional facts are written only when set, so an earlier value under that key survives; every
  // other key is overwritten.
  if (f.app_id) params["appid"] = *f.app_id;
  if (f.app_type) params["apptype"] = std::to_string(static_cast<uint32_t>(*f.app_type));
  params["channel_id"] = std::to_string(f.channel_id);
  if (f.build_id) params["build_id"] = std::to_string(*f.build_id);
  if (f.version) params["installer_version"] = *f.version;
  params["from_source"] = f.merged_install_source;
  params["new_install"] = f.rjf_installed ? "0" : "1";
  params["exp_id"] = f.experiment_id;
  params["sdk_product"] = f.sdk_product;
  params["engine_type"] = std::to_string(static_cast<uint32_t>(f.engine_type));
  params["brand_code"] = "0";
  params["disk_strategy"] = std::to_string(f.disk_strategy);
  params["is_relate_engine"] = Bit(f.flags, base::kFlagRelateEngine);
  params["is_request_envtest"] = Bit(f.flags, base::kFlagRequestEnvTest);
  params["is_show_progress"] = Bit(f.flags, base::kFlagShowProgress);
  params["from"] = std::to_string(f.from);
}

void ReportInstallerStage(int32_t state, bool begin, int32_t type, int32_t duration_ms) {
  base::EventParams params{{"state", std::to_string(state)},
                           {"begin", begin ? "1" : "0"},
                           {"type", std::to_string(type)},
                           {"duration", std::to_string(duration_ms)}};
  AddCommonEventParams(params);
  Reporter::Instance().Report("installer_stage", params);
}

void ReportInstallerUpdate(int32_t update_step, bool result) {
  base::EventParams params{{"update_step", std::to_string(update_step)}, {"result", result ? "1" : "0"}};
  AddCommonEventParams(params);
  Reporter::Instance().Report("installer_update", params);
}

void ReportInstallError(base::EventParams& params) {
  const RunFacts f = CurrentRunFacts();
  params["page_id"] = PageId(f);
  params["card_id"] = "installing_card";
  params["current_component"] = f.current_component;
  params["error_code"] = std::to_string(f.error_code);
  // detail_codes has a fixed size of four, so detail_code_0 to detail_code_3 are always sent,
  // zeros included.
  for (std::size_t i = 0; i < f.detail_codes.size(); ++i) {
    params["detail_code_" + std::to_string(i)] = std::to_string(f.detail_codes[i]);
  }
  params["error_message"] = f.error_message;
  params["error_message_1"] = f.error_message_1;
  params["error_message_2"] = f.error_message_2;
  // Ticks of 100 ns divided by 10'000 give milliseconds.
  params["duration_time"] = std::to_string(f.duration_ticks / 10'000);
  AddCommonEventParams(params);
  Reporter::Instance().Report("dt_error", params);
}

}  // namespace kestrim_report
