/*
 * Serialises the environment record into a flat JSON object whose keys are the field names.
 * nlohmann::json finds this to_json by argument-dependent lookup whenever an EnvInfo is assigned
 * to a json value.
 */
#include "sysinfo/env/env_info.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json& j, const EnvInfo& info) {
  // Starting from an empty object drops whatever j held before, so the result has exactly these
  // keys. Because nlohmann::json objects are ordered maps, the serialised keys come out sorted
  // whatever the insertion order.
  j = nlohmann::json::object();
  j["client_type"] = info.client_type;
  j["oem_type"] = info.oem_type;
  j["cpu_core_number"] = info.cpu_core_number;
  j["physical_memory"] = info.physical_memory;
  j["is_auto_pre_download"] = info.is_auto_pre_download;
  j["is_open_market"] = info.is_open_market;
  j["vt_state"] = info.vt_state;
  j["hyperv_state"] = info.hyperv_state;
  j["kelbox_version"] = info.kelbox_version;
  j["kestrim_version"] = info.kestrim_version;
  j["architecture"] = info.architecture;
  j["architecture_machine"] = info.architecture_machine;
  j["cpu_vendor"] = info.cpu_vendor;
  j["cpu_model"] = info.cpu_model;
  j["graphics_model"] = info.graphics_model;
  j["graphics_vendor"] = info.graphics_vendor;
  // Empty identifier text is still written, so an unavailable id appears as "" rather than as a
  // missing key.
  j["guid"] = info.guid;
  j["image_version"] = info.image_version;
  j["locale"] = info.locale;
  j["login_openid"] = info.login_openid;
  j["login_type"] = info.login_type;
  j["main_version"] = info.main_version;
  j["media_channel"] = info.media_channel;
  j["dovix"] = info.dovix;
  j["region"] = info.region;
  j["system_version"] = info.system_version;
  j["max_disk_size"] = info.max_disk_size;
  j["rjf_install_time"] = info.rjf_install_time;
  j["rjf_open_time"] = info.rjf_open_time;
  j["is_support_hyperv"] = info.is_support_hyperv;
}
