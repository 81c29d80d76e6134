// Another process holding POSIX write locks, as a program of the user's can on the user's files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace testing_support {

// A child holding a write lock on the whole of each file until it is killed (the caller kills
// and reaps it); -1 when a lock could not be taken.
pid_t HoldWriteLocks(const std::vector<std::filesystem::path>& files);

}  // namespace testing_support
