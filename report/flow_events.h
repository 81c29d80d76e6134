// The install flows' result events: download and install complete, failed and cancelled, and the
// engine component's failure. Each carries the common event parameters.
#pragma once

#include <cstdint>
#include <string>

namespace kestrim_report {

// "installer_download_complete" with "error_code", "result" "0" and "duration" (ms).
void ReportDownloadComplete(int64_t duration_ms);
// "installer_install_complete" with "error_code", "result" "0" and "duration" (ms).
void ReportInstallComplete(int64_t duration_ms);
// "result" "-1" under "installer_download_complete" when the stage was 2, 3 or 4, else
// "installer_install_complete".
void ReportInstallFailed(int32_t stage);
// As ReportInstallFailed with "result" "-2".
void ReportInstallCanceled(int32_t stage);
// "engine_install_failed" with "msg".
void ReportEngineInstallFailed(const std::string& message);
// "installer_launch_store" with "result" ("1" on success) and the "protocol" sent.
void ReportLaunchStore(bool success, const std::string& protocol);
// Any other flow event with only the common event parameters ("installer_request_start", ...).
void ReportFlowEvent(const std::string& code);

}  // namespace kestrim_report
