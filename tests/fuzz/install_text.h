// What start-up does with an install text (from the trailer, the task file or the command
// line): parse it with the nesting bound, type it into the install settings, write it back as
// text, and derive the flags' view for peers. Shared by the harnesses that reach an install text.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "installer/install_config.h"
#include "kits/jsonio/bounded_parse.h"

namespace fuzz {

inline void ExerciseInstallText(std::string_view text) {
  nlohmann::json install_json;
  try {
    install_json = jsonio::ParseBounded(text);
  } catch (const nlohmann::json::exception&) {
    install_json = nullptr;
  }
  try {
    InstallConfig config;
    from_json(install_json, config);
    (void)install_json.dump();
    nlohmann::json back;
    to_json(back, config);
    (void)back.dump();
    nlohmann::json flags;
    to_json(flags, MakeCheckEnvFlags(config.ctrl_code.value_or(0)));
    (void)flags.dump();
  } catch (const std::exception&) {
    // A typing error or text that is not UTF-8: start-up logs it and goes on.
  }
}

}  // namespace fuzz
