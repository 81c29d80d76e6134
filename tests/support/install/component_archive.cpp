#include "tests/support/install/component_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

void Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  std::filesystem::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot write " + path.string());
  }
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.folder ? AE_IFDIR : !e.symlink.empty() ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(entry, e.perm);
    if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, entry);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

ArchiveEntry SetupScript(const std::filesystem::path& record, int exit_code) {
  const std::string script = "#!/bin/sh\n: > '" + record.string() +
                             "'\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + record.string() +
                             "'; done\nexit " + std::to_string(exit_code) + "\n";
  return {"Setup.exe", script, 0755, false, ""};
}

std::vector<ArchiveEntry> ClientKeyFiles() {
  return {{"KestrimLauncher.exe", "#!/bin/sh\n", 0755, false, ""},
          {"Uninstall.exe", "#!/bin/sh\n", 0755, false, ""},
          {"resources", "", 0755, true, ""},
          {"resources/icon", "", 0755, true, ""},
          {"resources/icon/apk.ico", "ico", 0644, false, ""}};
}

std::vector<std::string> RecordedArguments(const std::filesystem::path& record) {
  std::ifstream in(record);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) {
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') args.push_back(line.substr(1, line.size() - 2));
  }
  return args;
}

}  // namespace testing_support
