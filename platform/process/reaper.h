// The background reaper: children whose handle went away before they were waited for.
#pragma once

#include <sys/types.h>

namespace platform::process {

// Takes over the pidfd; the child is reaped as soon as it ends.
void HandToReaper(pid_t pid, int pidfd);

}  // namespace platform::process
