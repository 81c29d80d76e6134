// The files service of the person's process (Service::kFiles): what root does with the person's
// files, each request one operation on a folder named by its path below a space (the person's
// home unless named), done by the person's process with the person's own rights and the plain
// walk of platform/file/user_space.h (no link followed on the way, reads bounded, opens
// non-blocking). Root's callers use HeldFolder and the path forms of user_space.h, which ask
// here while a person's process runs; these are the requests and their answers.
//
// Every answer is the person's data: a status is only an errno for the caller to handle as a
// failure, bytes only what the person's files hold. Any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/person/person.h"

namespace platform::person::files {

// A folder of the person's: `folder` (absolute), walked from `space` (the home when empty).
struct Where {
  std::filesystem::path space;
  std::filesystem::path folder;
};

// The person's side: one request of the files service.
Answer Serve(std::string_view request);

// Root's side: each asks the person's process; an errno on failure, kUnavailable (person.h) when
// the person's space is unavailable.

// The folder is there (made, with missing steps, with `mode` when `create`). 0 or an errno.
int Folder(const Where& where, bool create, unsigned mode);
// The content of the regular file `name`, at most `max_bytes` (HeldFolder::Read).
std::optional<std::string> Read(const Where& where, std::string_view name, std::size_t max_bytes, int* error);
// Up to `max_bytes` of the regular file `name` from `offset` on (HeldFolder::ReadPart).
std::optional<std::string> ReadPart(const Where& where, std::string_view name, uint64_t offset, std::size_t max_bytes,
                                    int* error);
// Replaces the file `name` atomically (HeldFolder::Replace); with `users_file_only` only while the
// name is free or a regular file (ReplaceUsersFile). 0 or an errno.
int Replace(const Where& where, std::string_view name, std::string_view bytes, unsigned mode, bool sync,
            bool users_file_only);
// Appends `bytes` to the regular file `name`, made with `mode` when missing. 0 or an errno.
int Append(const Where& where, std::string_view name, std::string_view bytes, unsigned mode);
// Removes the entry `name`, a folder with its tree (HeldFolder::Remove). 0 or an errno.
int Remove(const Where& where, std::string_view name);
// The entry `name` as it is, a link not followed. 0 or an errno.
int Stat(const Where& where, std::string_view name, struct stat* st);
// The names in the folder ("." and ".." left out), at most kMaxListed.
std::optional<std::vector<std::string>> List(const Where& where, int* error);

inline constexpr std::size_t kMaxListed = 4096;

}  // namespace platform::person::files
