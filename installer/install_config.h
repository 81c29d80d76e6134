// The install settings appended to the installer's executable (the install JSON) as a record.
//
// Every field is optional: a new record holds each field's default except `report_info`;
// reading JSON replaces a field only when its key is present; `channel()` reads the channel with
// its default. The flags word of the run starts as `ctrl_code`; `CheckEnvFlags` is its view for
// peers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/install/install_flags.h"
#include "base/paths/product_paths.h"

struct InstallConfig {
  std::optional<uint64_t> channel_id = base::kDefaultChannelId;
  std::optional<uint64_t> build_id = 0;
  std::optional<std::string> source_trace = "";
  std::optional<std::string> version = "1.0.0.0";
  std::optional<int32_t> client_type = -1;
  std::optional<std::string> kestrim_main_version = "1.0.0.0";
  std::optional<uint32_t> ctrl_code = 0;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> app_id = "";
  std::optional<std::string> display_name = "";
  std::optional<uint32_t> auto_start_market = 1;
  std::optional<uint32_t> create_desktop_link = 1;
  std::optional<uint32_t> create_start_menu_link = 1;
  std::optional<uint32_t> auto_authorize = 0;  // only the option "auto-authorize"; never in JSON
  std::optional<std::string> client_pseudo_protocol = "";
  std::optional<std::vector<std::string>> carousel_image_url = std::vector<std::string>{};
  std::optional<int32_t> install_mode = 0;
  std::optional<int32_t> pullup_type = 1;
  std::optional<int32_t> app_pullup_type = 0;
  std::optional<int32_t> install_priority = 0;
  std::optional<nlohmann::json> report_info;

  // The channel the run works for: "channel_id", or the default when it was unset.
  uint64_t channel() const { return channel_id.value_or(base::kDefaultChannelId); }
};

struct CheckEnvFlags {
  bool is_show_progress = false;
  bool is_relate_engine = false;
  bool is_request_envtest = false;
};

CheckEnvFlags MakeCheckEnvFlags(uint32_t flags);

// Throws nlohmann::json::type_error on the first key of the wrong kind; the fields read before
// it keep their new values.
void from_json(const nlohmann::json& j, InstallConfig& config);
void to_json(nlohmann::json& j, const InstallConfig& config);
void to_json(nlohmann::json& j, const CheckEnvFlags& flags);
