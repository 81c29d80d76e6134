// The run's folders, a step of the install flows each: the machine folders root makes and holds
// (install, extraction, the default download folder), the run's own folder in a download folder
// the person named, the check that every held folder still stands, and the archive opened in
// the download folder.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/log/logger.h"
#include "installer/flow/install_impl.h"
#include "installer/global_config.h"
#include "platform/file/person_reach.h"
#include "platform/file/root_tree.h"

namespace fs = std::filesystem;

bool InstallImpl::MakeRootFolder(const fs::path& folder, InstErrorCode code) {
  platform::RootFolder made = platform::RootFolder::Make(folder, 0755);
  if (made) {
    GetGlobalConfig().HoldFolder(std::move(made));
    return true;
  }
  const int error = errno;
  // The person reads the log: nothing of what stands beyond their reach.
  base::WriteLogLine("folder {} refused: {}", folder.string(), platform::ForPerson(folder, made.why(), LogReader()));
  GetGlobalConfig().RecordResult(code, {.detail_code_0 = error, .error_message = folder.string()});
  return false;
}

bool InstallImpl::MakeDownloadFolder(InstErrorCode code, bool downloading) {
  GlobalConfig& config = GetGlobalConfig();
  const fs::path named = downloading ? config.download_directory : fs::path();
  switch (download_folder_.Make(code, named, LogReader(), OwnSteps())) {
    case installer::DownloadFolder::Made::kOwn: return true;
    case installer::DownloadFolder::Made::kFailed: return false;
    case installer::DownloadFolder::Made::kDefault: break;
  }
  return MakeRootFolder(config.component_dir.Get(), code);
}

platform::Person InstallImpl::LogReader() const { return person_ ? *person_ : platform::InteractivePerson(); }

std::vector<fs::path> InstallImpl::OwnSteps() const {
  // The folders this run's steps empty or replace: the install folder (the set-up writes it, a
  // take-back removes it) and each component's extraction folder (emptied before extracting).
  std::vector<fs::path> own_steps = {GetGlobalConfig().install_dir.Get()};
  for (const data::Component& component : components_) own_steps.push_back(ExtractionFolder(component));
  return own_steps;
}

void InstallImpl::DropDownloadFolder() {
  // A task given up on may still read the folder's name: it keeps naming the removed folder.
  download_folder_.Drop(abandoned());
}

bool InstallImpl::HeldFoldersStand(InstErrorCode code) {
  GlobalConfig& config = GetGlobalConfig();
  const std::optional<GlobalConfig::FolderFault> fault = config.UnsoundFolder();
  if (!fault) return true;
  base::WriteLogLine("folder {} {}", fault->folder.string(), fault->what);
  config.RecordResult(code, {.detail_code_0 = fault->error, .error_message = fault->folder.string()});
  return false;
}

platform::UniqueFd InstallImpl::OpenArchive(const data::Component& component) const {
  const GlobalConfig& config = GetGlobalConfig();
  const fs::path dir = config.component_dir.Get();
  std::shared_ptr<const platform::RootFolder> held;
  for (const auto& folder : config.held_folders.Get()) {
    if (folder->path() == dir) held = folder;
  }
  platform::RootFolder opened;
  if (!held) {
    opened = platform::RootFolder::Open(dir);
    if (!opened) return {};
  }
  // Non-blocking: a FIFO under the name never holds the open; it is refused below.
  platform::UniqueFd fd(::openat(held ? held->fd() : opened.fd(), (component.name + ".7z").c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return {};
  }
  return fd;
}
