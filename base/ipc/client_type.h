// Client types of the product family: every process has one, and its name names the channel it
// receives on. A type named "UNKNOWN" has no channel.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

using ClientType = int32_t;

inline constexpr ClientType kInstaller = 10008;
inline constexpr ClientType kInstallerDownloader = 10011;

}  // namespace ipc

// The type's name, "UNKNOWN" for numbers outside the table.
std::string ClientTypeName(ipc::ClientType type);
