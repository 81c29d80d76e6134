// Fills the environment record: a part computed once per process (machine facts, locale) and a
// part read afresh for every request (component versions, registry values, the running store,
// virtualisation state, device ids, install and launch times). The graphics facts, the free
// disk space and the device guid are those of the first build in the process.
//
// Each probe may take seconds on a loaded machine, so a caller that may be stopped (the install
// task's request) builds the record with a `stopped` question, asked before and between the
// probes: once it says yes no further probe starts. A probe under way is not cut.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "sysinfo/env/env_info.h"

// The process-wide part, built on the first call that runs it to its end (callers racing for it
// wait for the build under way).
const EnvInfo& GetStaticEnvInfo();

// A copy of the process-wide part with the per-request values filled in. Never fails: a value
// that cannot be read keeps its default.
EnvInfo BuildEnvInfo();
// The same, unless `stopped` says yes before one of the probes: then nothing (and a process-wide
// part it had begun is not kept).
std::optional<EnvInfo> BuildEnvInfo(const std::function<bool()>& stopped);

// Creation time of the folder as reported (ReportedCreationTime); 0 for an empty path, or when it
// cannot be read or the file system does not record it.
std::uint64_t FolderBirthTime(const std::filesystem::path& folder);

// A creation time in Unix seconds as the services expect it: its UTC calendar fields taken as
// local time, plus the zone's standard offset. Equal to the Unix time outside daylight saving
// time, 3600 below it during it (in a zone that shifts by an hour); 0 when it cannot be formed.
std::uint64_t ReportedCreationTime(std::int64_t unix_seconds);
