// The process-wide table of named mutexes that this process created and holds.
//
// The installer holds its single-instance mutex and its "installing" mark for as long as it runs;
// other processes see them as existing until ReleaseNamedMutex or this process's end.
#pragma once

#include <string>

namespace base {

// Full name is "Global\<name>" when global is true, else "<name>". Returns true when the mutex
// already existed (or could not be probed or created: the careful answer), false when this call
// created it and entered it into the table.
bool CheckOrCreateNamedMutex(const std::string& name, bool global);

// True when this process held a mutex of that name (from CheckOrCreateNamedMutex) and has now
// released it.
bool ReleaseNamedMutex(const std::string& name, bool global);

}  // namespace base
