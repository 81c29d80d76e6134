#include "base/ipc/quality_monitor.h"

namespace ipc {

// The registry store is not in this build yet: statistics stay in memory.
std::shared_ptr<IpcStatStore> RegistryStatStore() { return nullptr; }

}  // namespace ipc
