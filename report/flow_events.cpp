/*
 * Sends the install flows' result events. Each function builds a small parameter map, adds the
 * common parameters and hands the map to the reporter. Success, failure and cancellation share
 * ReportResult and differ only in the event name, the "result" code and whether a duration is
 * attached.
 */
#include "report/flow_events.h"

#include "report/installer_events.h"
#include "report/reporter.h"

namespace kestrim_report {

namespace {

void ReportResult(const char* code, const char* result, const std::string* duration) {
  base::EventParams params{{"error_code", std::to_string(CurrentRunFacts().error_code)}, {"result", result}};
  // A null duration, as for failure and cancellation, leaves the "duration" key out entirely.
  if (duration) params["duration"] = *duration;
  AddCommonEventParams(params);
  Reporter::Instance().Report(code, params);
}

const char* StageEvent(int32_t stage) {
  // Stages 2, 3 and 4 file the result under the download event; any other value, unknown ones
  // included, goes under the install event.
  return stage == 2 || stage == 3 || stage == 4 ? "installer_download_complete" : "installer_install_complete";
}

}  // namespace

void ReportDownloadComplete(int64_t duration_ms) {
  const std::string duration = std::to_string(duration_ms);
  ReportResult("installer_download_complete", "0", &duration);
}

void ReportInstallComplete(int64_t duration_ms) {
  const std::string duration = std::to_string(duration_ms);
  ReportResult("installer_install_complete", "0", &duration);
}

void ReportInstallFailed(int32_t stage) { ReportResult(StageEvent(stage), "-1", nullptr); }

void ReportInstallCanceled(int32_t stage) { ReportResult(StageEvent(stage), "-2", nullptr); }

void ReportEngineInstallFailed(const std::string& message) {
  base::EventParams params{{"msg", message}};
  AddCommonEventParams(params);
  Reporter::Instance().Report("engine_install_failed", params);
}

void ReportLaunchStore(bool success, const std::string& protocol) {
  base::EventParams params{{"result", success ? "1" : "0"}, {"protocol", protocol}};
  AddCommonEventParams(params);
  Reporter::Instance().Report("installer_launch_store", params);
}

void ReportFlowEvent(const std::string& code) {
  base::EventParams params;
  AddCommonEventParams(params);
  Reporter::Instance().Report(code, params);
}

}  // namespace kestrim_report
