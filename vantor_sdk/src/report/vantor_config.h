// The analytics kit's configuration record, the parameter map and the request priority.
// The kit keeps one process-wide copy, the configuration in force: defaults until the client's
// start-up copies the caller's record over it; read without a lock afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Vantor {

// UTF-8 keys to UTF-8 values, in byte-wise key order.
using ParamMap = std::map<std::string, std::string>;

enum RequestPriority : int32_t {
  kPriorityNormal = 0,
};

}  // namespace Vantor

struct VantorConfig {
  std::string app_key;
  int32_t uploader_type = 1;  // 1: TCP uploader; anything else: the HTTP uploader
  std::string reserved1;      // kept in the copy; nothing reads them
  std::string reserved2;
  std::string reserved3;
  bool debug = false;
  std::string db_path;  // folder of the event store (UTF-8)
  bool enable_storage = true;
  int32_t stop_timeout_ms = 1000;
};

namespace Vantor {

// The configuration in force.
const VantorConfig& ConfigInForce();
// Replaces the configuration in force; only during start-up, before any report.
void SetConfigInForce(const VantorConfig& config);

}  // namespace Vantor
