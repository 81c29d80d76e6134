// The pack-and-upload workers of the process and their stop at the end of the run. A worker
// must not outlive the run: the exit handlers (OpenSSL's clean-up among them) would run under a
// transfer. So the run asks every worker to stop (the collection checks the flag between its
// steps, the upload's transfer is cancelled by it), waits for them within a bound and joins
// them; one that does not end in time is left, its staging folder removed, and the process then
// ends without exit handlers (std::_Exit), as after a detached install task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace sysinfo {

// Runs `work` on a new thread kept by the process (the diagnosis context's default).
void StartDiagnosisWorker(std::function<void()> work);

// Set once the run ends; never cleared.
const std::atomic<bool>& DiagnosisStopFlag();
bool DiagnosisStopRequested();

// Sets the stop flag and waits at most `bound` for every worker. True when none is left (all
// joined); false when one still runs, after its staging folder was removed: the caller must
// then end the process with std::_Exit. Main thread, once, at the end of the run.
bool StopDiagnosisWorkers(std::chrono::milliseconds bound);

}  // namespace sysinfo
