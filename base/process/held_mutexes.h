// The process-wide table of named mutexes that this process created and holds.
//
// The installer holds its single-instance mutex and its "installing" mark for as long as it runs;
// other processes see them as existing until ReleaseNamedMutex or this process's end.
#pragma once

#include <string>

namespace base {

// Full name is "Global\<name>" when global is true, else "<name>". Returns true only when
// another open file holds the mutex; false when this call created it and entered it into the
// table, and also when its lock file cannot be made or locked (logged; nothing is held then).
bool CheckOrCreateNamedMutex(const std::string& name, bool global);

// True when this process held a mutex of that name (from CheckOrCreateNamedMutex) and has now
// released it.
bool ReleaseNamedMutex(const std::string& name, bool global);

}  // namespace base
