/*
 * Keeps one named mark as a QWORD value under a fixed user-hive key; a missing value reads as 0,
 * so the mark counts as unset.
 */
#include "base/process/registry_mark.h"

#include "base/registry/registry_access.h"

namespace base {
namespace {
constexpr char kMarkKey[] = "SOFTWARE\\Quorvix\\Kestrim\\Mark";
}

RegistryMark::RegistryMark(std::string name) : name_(std::move(name)), key_(kMarkKey) {}

bool RegistryMark::IsSet() const { return RegReadQwordAsUser(Hive::kCurrentUser, key_, name_, 0) != 0; }

bool RegistryMark::Set() const { return RegWriteQwordAsUser(Hive::kCurrentUser, key_, name_, 1); }

}  // namespace base
