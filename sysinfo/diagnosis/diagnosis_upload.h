// Diagnosis upload, clipboard copy and the feedback page: what the message box's feedback link
// and the feedback box's buttons do. A pack-and-upload starts at most once a minute on a worker
// thread of its own (the collector, then a multipart POST of the archive to the
// diagnosis-upload service, over https with the certificate checked); the remote path, the
// channel id and the error-code text go to the clipboard; the support-group link or the
// feedback page is opened in the user's browser.
//
// Hosts are settings: KESTRIM_DIAGNOSIS_HOST and KESTRIM_DIAGNOSIS_TEST_HOST (the test host
// when the product's "api_debug_mode" is 1), KESTRIM_FEEDBACK_HOST, KESTRIM_FEEDBACK_STATIC_HOST
// and the product's six-digit number at the feedback site, KESTRIM_FEEDBACK_PRODUCT_ID.
//
// StartDiagnosisUpload, OpenUrlAndCopyDiagnosis, OpenFeedbackPage and CopyDiagnosisToClipboard
// are called on the window's UI thread (the clipboard is written there); the others from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sysinfo {

inline constexpr char kProductionDiagnosisHost[] = "diagnosis.rjf.example";
inline constexpr char kTestDiagnosisHost[] = "test-diagnosis.rjf.example";
inline constexpr char kFeedbackHost[] = "support.rjf.example";
inline constexpr char kFeedbackStaticHost[] = "static.support.rjf.example";
inline constexpr char kFeedbackProductId[] = "600123";
// Archives larger than this are not sent (the collection itself stays far below it).
inline constexpr uint64_t kMaxUploadBytes = 256ull * 1024 * 1024;

// Starts a pack-and-upload when at least 60 s passed since the last start; returns the remote
// path (of this moment when nothing was started).
std::string StartDiagnosisUpload();
void DiagnosisUploadThread(const std::string& remote_path, const std::filesystem::path& local_archive);
bool Upload(const std::string& remote_path, const std::filesystem::path& local_archive);

// "kestrim/diagnosis/<local date>/<device id>/<T>.7z"; T in 100-ns units since 1970.
std::string MakeDiagnosisRemotePath(int64_t t);
std::string FormatDate();  // the local date as "%Y/%m/%d"
// "code-<result>-d0-<d0>-d1-<d1>-d2-<d2>-d3-<d3>"
std::string FormatErrorCodeText();
// "Diagnosis Path: <remote path>\nChannel Id: <channel id>\n<error-code text>"
std::string DiagnosisClipboardText(const std::string& remote_path, const std::string& error_code_text);
// Never fails toward the caller; a clipboard that cannot be written is logged and left.
void CopyDiagnosisToClipboard(const std::string& remote_path, const std::string& error_code_text);

void OpenUrlAndCopyDiagnosis(const std::string& url, bool with_diagnosis);
void OpenFeedbackPage(bool with_diagnosis);
// The feedback page's URL; the values that come from outside are percent-encoded.
std::string BuildFeedbackUrl(const std::string& device_id, const std::string& source_tag, const std::string& info,
                             const std::string& extra, const std::string& client_version);

// Forgets the last start (tests).
void ResetDiagnosisRateLimit();

}  // namespace sysinfo
