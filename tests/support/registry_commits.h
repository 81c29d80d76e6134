// How many synced commits a hive file has taken, for tests that check that a step costs one.
// Any thread; the hive file is read, never locked.
#pragma once

#include <cstdint>

#include "platform/registry/store.h"

namespace testing_support {

// The hive file's change counter (bytes 24..27 of its SQLite header, big-endian), which SQLite
// bumps once for each committed transaction that changed the file; 0 while there is no file.
uint32_t HiveCommits(platform::registry::Hive hive);

}  // namespace testing_support
