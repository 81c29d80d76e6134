/*
 * Supplies an IpcStatStore that keeps each named value as a string under one fixed key of the
 * current user's hive, reading, writing and deleting through the as-user registry helpers.
 */
#include <memory>

#include "base/ipc/quality_monitor.h"
#include "base/registry/registry_access.h"

namespace ipc {

namespace {

// The product key of HKCU (the product paths keep the same name).
constexpr char kProductKey[] = "SOFTWARE\\Quorvix\\Kestrim";

class RegistryStore : public IpcStatStore {
 public:
  std::string Read(const std::string& name) override {
    return base::RegReadStringAsUser(base::Hive::kCurrentUser, kProductKey, name, "DEFAULT_VALUE");
  }
  void Write(const std::string& name, const std::string& text) override {
    base::RegWriteStringAsUser(base::Hive::kCurrentUser, kProductKey, name, text);
  }
  void Delete(const std::string& name) override { base::RegDeleteValueAsUser(kProductKey, {name}); }
};

}  // namespace

// The store holds no state of its own, so each call's new instance behaves like any other.
std::shared_ptr<IpcStatStore> RegistryStatStore() { return std::make_shared<RegistryStore>(); }

}  // namespace ipc
