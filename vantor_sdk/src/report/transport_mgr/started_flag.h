// The transport manager's process-wide `started` flag: set by its start, cleared when its stop
// begins. The TCP uploader reads it to choose between its normal and its short time-outs.
#pragma once

#include <atomic>

namespace Vantor {

std::atomic<bool>& TransportStartedFlag();

}  // namespace Vantor
