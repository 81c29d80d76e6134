// The result of a run: its code (the process exit code) and what the failing step knew besides
// it. The values live in the configuration (GlobalConfig::error_code and the detail fields) and
// are written only through GlobalConfig::RecordResult; the error event "dt_error" reports them
// under the field names.
//
// Types only: safe from any thread; RecordResult says how it may be called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The run's result codes, with the step that sets each and the details it records.
enum InstErrorCode : int32_t {
  kInstSuccess = 0,                 // initial; also written back when the second download path saves a download
  kInstClientUpdateFailed = 1,      // the client-update request failed (or no component list could be had)
  kInstDownloadFailed = 2,          // a package download failed
  kInstSetupFailed = 3,             // a component's "Setup.exe" did not succeed
  kInstRegistryFailed = 4,          // a registry step (or the re-install switch) failed
  kInstExtractFailed = 5,           // extracting a component archive failed
  kInstClientUpdateInvalid = 6,     // the client-update reply was not valid
  kInstMd5Mismatch = 7,             // a downloaded package's MD5 did not match
  kInstUnzipToolNotWritten = 8,     // writing the archive plugin "7za.dll" failed
  kInstFileNotLanded = 9,           // a file that had to appear did not appear within 5 s
  kInstAnotherInstaller = 101,      // another installer is running (set at start-up)
  kInstDownloadStopped = 102,       // the download was stopped
  kInstTaskStopped = 103,           // the front end stopped the install task before it ended
  kInstRequestNotSerialised = 104,  // the client-update request body could not be serialised
  kInstTaskException = 105,         // an unexpected error ended the install task
};

// What a failing step records beside its code. Only the fields given are written; the others
// keep their values (a step that adds the second download path's codes leaves the first's).
struct ResultDetails {
  // The first native sub-code: the downloader's result (2), the exit code or launch error of
  // "Setup.exe" (3), the archive library's error code (5), 1 when the package file exists (7),
  // the resource writer's error code (8), or the HTTP status of the client-update post (1).
  std::optional<int32_t> detail_code_0{};
  // The second: the error code of the second download path (2) or of the client-update post (1).
  std::optional<int32_t> detail_code_1{};
  // The third: the HTTP status of the second download path (2) or of the second client-update post (1).
  std::optional<int32_t> detail_code_2{};
  // The fourth: the error code of the second client-update post (1).
  std::optional<int32_t> detail_code_3{};
  // The failure text: the package URL (7), the plugin's path (8), the missing file's name (9).
  std::optional<std::string> error_message{};
  // The second failure text: the computed MD5 (7).
  std::optional<std::string> error_message_1{};
};
