// The diagnosis collector: gathers "diagnosis.log", the last 72 hours of the system journal and
// of the interactive user's journal, and the log files of the product's components, of the
// installer and of the product's other programs into the flat folder "KestrimDiagnosis" beside
// the archive, packs that folder's files into a 7z archive with the archive plugin ("7za.dll")
// and removes the folder again. A missing source is skipped without a message.
//
// In a root run (root acting for another user) root makes no call in the person's space: the
// sources there are listed, stated and read by the person's process (platform::HeldFolder
// through it, a log's tail in parts), with the person's own rights; what it cannot give (none
// running) is left out. The folder and the archive are then root's own, in a root-only folder
// (DiagnosisArchiveFolder). What follows holds for root's own walks (the machine's sources) and
// for the person's own run.
//
// Its result leaves the machine, so: every file and folder is opened without following links, walked from the home like every step below it
// (~/.cache and ~/.local/share too: a link there leaves what lies beyond it out, the archive's
// folder included, and the log says so; sources by descriptor walks), only regular files
// are copied, each copied file holds at most kMaxFileBytes (the tail of a longer log) and the
// whole collection at most kMaxCollectionBytes (what does not fit is left out). The folder is
// created fresh by this process (mode 0700) and is worked on through its descriptor; the
// archive is written inside it and renamed into place. One collection runs at a time in a
// process; callers on other threads wait. Runs on the pack-and-upload worker thread.
//
// Once the run asks the workers to stop (diagnosis_worker.h) the collection skips its remaining
// steps, writes no archive and removes the folder. A collection the run could not wait for has
// its folder removed by AbandonDiagnosisFolder and creates nothing in it afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

inline constexpr uint64_t kMaxExtraFileBytes = 52428800;           // extra files: smaller than this
inline constexpr uint64_t kMaxFileBytes = 52428800;                // any copied log: its last 50 MiB
inline constexpr uint64_t kMaxCollectionBytes = 200ull * 1024 * 1024;  // the whole folder
inline constexpr char kDiagnosisFolderName[] = "KestrimDiagnosis";
inline constexpr char kSystemJournalFile[] = "system-journal.log";
inline constexpr char kUserJournalFile[] = "user-journal.log";

// The folder being filled: its descriptor and what it holds so far.
class DiagnosisFolder {
 public:
  explicit DiagnosisFolder(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  uint64_t used() const { return used_; }
  // Takes up to `wanted` bytes of the budget; returns what may be written (0 when full).
  uint64_t Reserve(uint64_t wanted);
  void Release(uint64_t unused) { used_ -= unused; }

 private:
  int fd_;
  uint64_t used_ = 0;
};

// True when the archive was written; false when the plugin cannot be had, packing failed or the
// run asked the workers to stop.
bool CollectDiagnosis(const std::filesystem::path& archive_path,
                      const std::vector<std::filesystem::path>& extra_files);

// Removes the folder of the collection under way (if any) and keeps that collection from
// creating anything more in it, or renaming its archive out: for a run that ends without it.
// Any thread.
void AbandonDiagnosisFolder();

// Test seam: called on the worker at two points of a collection, "packing" (the files are
// collected, packing is next) and "renaming" (the archive is packed, its rename is next). Null
// by default.
void SetDiagnosisPointHook(std::function<void(std::string_view point)> hook);

void WriteDiagnosisLog(DiagnosisFolder& folder);
// The journals of the last 72 hours as text (kSystemJournalFile, kUserJournalFile).
void ExportEventLogs(DiagnosisFolder& folder);
void CopyLogFiles(std::string_view label, const std::filesystem::path& source, DiagnosisFolder& folder);
void CollectClientLogs(const std::filesystem::path& client_folder, DiagnosisFolder& folder);
void CollectEngineLogs(const std::filesystem::path& client_folder, DiagnosisFolder& folder);
void CollectSetupLogs(DiagnosisFolder& folder);
void CollectTempLogs(DiagnosisFolder& folder);

// The log-file filter: ends with ".log" or ".xlog", or begins with "logcatd", "tombstone" or
// "context_menu" (case-sensitive).
bool PassesLogFileFilter(std::string_view name);
// Four dot-separated decimal numbers, as a whole.
bool IsVersionDirName(std::string_view name);
// The regular files directly in the open folder, in the order it lists them (names).
std::vector<std::string> CollectDiagnosisPaths(int folder_fd);

// Where the plugin is looked for: "7za.dll" in the client's version folder, else in
// "install-resources" of the product temporary folder.
std::filesystem::path ClientArchivePluginPath();
std::filesystem::path ReleasedArchivePluginPath();

// Where an archive is made: the product temporary folder in the person's own run; in a root run
// (platform::person::RouteToPersonsSpace() not kDirect) root's staging folder
// (platform::Folder::kDiagnosisStaging, root-only, made by the collection). In a root run the
// person's sources are asked of the person's process and the archive's folder must be
// root-only; the released plugin in the person's space is not looked at.
std::filesystem::path DiagnosisArchiveFolder();
// Where the plugin the program carries is written for one pack (DiagnosisContext::archive_plugin):
// the released plugin's place in the person's own run, the archive's folder in a root run.
std::filesystem::path CarriedPluginPath();

}  // namespace sysinfo
