// The environment record sent to the maker's services under "env_info": facts about the machine
// and the installed product. `BuildEnvInfo` (sysinfo/env/env_info_builder.h) fills it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct EnvInfo {
  std::int32_t client_type = -1;
  std::int32_t oem_type = 0;
  std::int32_t cpu_core_number = 0;
  std::int32_t physical_memory = 0;  // GiB
  std::int32_t is_auto_pre_download = 0;
  std::int32_t is_open_market = 0;
  std::int32_t vt_state = -2;      // 1 enabled, 0 not, -1 unknown, -2 not probed
  std::int32_t hyperv_state = -2;  // 1 or 0, -2 not probed
  std::string kelbox_version;
  std::string kestrim_version;
  std::string architecture;
  std::string architecture_machine;
  std::string cpu_vendor;
  std::string cpu_model;
  std::string graphics_model;
  std::string graphics_vendor;
  std::string guid;
  std::string image_version;
  std::string locale;
  std::string login_openid;
  std::string login_type;
  std::string main_version;
  std::string media_channel;
  std::string dovix;
  std::string region;
  std::string system_version;
  std::uint64_t max_disk_size = 0;     // bytes
  std::uint64_t rjf_install_time = 0;  // Unix seconds
  std::uint64_t rjf_open_time = 0;
  std::int32_t is_support_hyperv = 1;
};

// All 30 keys, always; the 32-bit fields as signed and the 64-bit ones as unsigned integers.
// The installer's JSON objects keep their keys in byte order, so the text lists them sorted.
void to_json(nlohmann::json& j, const EnvInfo& info);
