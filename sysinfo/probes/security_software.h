// The security-software type: a sum of vendor codes ("瑞星" 1000, "金山" 100, "青石卫士" 1,
// "360" 10, "火绒" 10000), one decimal digit per vendor, 0 for none. The store client detects
// it and stores it as REG_QWORD "SecuritySoftwareType" in the machine hive's product key; the
// installer only reads what is stored (Linux has no security centre to ask, so nothing here
// runs a detection).
//
// Safe on any thread: the first stored value read is kept for the rest of the process; while
// nothing is stored every call reads the registry again.
#pragma once

#include <cstdint>

namespace sysinfo {

// The stored type (its low 32 bits), or 0 when nothing (or a value of another type) is stored.
std::int32_t GetSecuritySoftwareType();

}  // namespace sysinfo
