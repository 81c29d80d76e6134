// The installer's command line (arguments separated by NUL bytes in the input) with the options
// start-up declares, then the "from-source" text merged into an install text and typed into the
// install settings, as start-up does.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer/from_source.h"
#include "kits/cmdline/cmdline.h"
#include "kits/jsonio/bounded_parse.h"
#include "tests/fuzz/install_text.h"

namespace {

constexpr const char* kIntOptions[] = {"pullup-type",
                                       "mode",
                                       "show-install-tips",
                                       "disable-self-update",
                                       "full-install",
                                       "auto-start-market",
                                       "client-type",
                                       "create-desktop-link",
                                       "create-start-menu-link",
                                       "app-install-mode",
                                       "auto-authorize",
                                       "engine-type",
                                       "install-action",
                                       "install-ui",
                                       "from",
                                       "auto-continue-install"};
constexpr const char* kTextOptions[] = {"app-id",      "pseudo-protocol", "download-directory",
                                        "sdk-product", "window-config",   "from-source"};

// An install text as a trailer holds one, with nested objects to merge into.
constexpr std::string_view kInstallText =
    R"({"channel_id":2000,"version":"1.0.0.0","app_id":"a","window_config":{"theme":1,"size":{"w":1}}})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  cmdline::Parser parser;
  parser.Add<uint64_t>("force-channel", '\0', "", true, 0);
  for (const char* name : kIntOptions) parser.Add<int32_t>(name, '\0', "", true, 0);
  for (const char* name : kTextOptions) parser.Add<std::string>(name, '\0', "", true, "");
  (void)parser.Parse(args);
  (void)parser.ErrorText();
  if (!parser.Exist("from-source")) return 0;

  nlohmann::json install_json = jsonio::ParseBounded(kInstallText);
  try {
    const nlohmann::json patch = jsonio::ParseBounded(parser.Get<std::string>("from-source"));
    installer::MergeFromSource(install_json, patch);
    // Every member of the patch that is no object now stands in the install text as given.
    for (const auto& [key, value] : patch.items()) {
      if (!value.is_object() && install_json.at(key) != value) __builtin_trap();
    }
  } catch (const std::exception&) {
    // Start-up logs the raw text and goes on with what was merged.
  }
  try {
    fuzz::ExerciseInstallText(install_json.dump());
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be written back: start-up logs it.
  }
  return 0;
}
