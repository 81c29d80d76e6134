/*
 * Reads the graphics facts that two sources leave in the registry, one subkey per source under the
 * product's environment key. Each value is looked up under the current user first and then under
 * the local machine, with an empty string or a zero number counting as absent. LoadFromRegistry
 * fills a detector with both groups of values. GetInstance builds that detector once on its first
 * call and hands out the same copy afterwards.
 */
#include "sysinfo/probes/graphic_info.h"

#include <algorithm>
#include <cctype>

#include "base/paths/product_paths.h"
#include "base/registry/registry_access.h"

namespace sysinfo {
namespace {

using base::Hive;

constexpr const char* kOpenglSource = "KestrimAssistant.exe";
constexpr const char* kCardSource = "dxdiag.exe";

// Example: for "dxdiag.exe" the key is the environment key followed by "\GraphicInfo\dxdiag.exe".
std::string SourceKey(std::string_view source) {
  return base::ProductPaths::Instance().EnvRegistryKey() + "\\GraphicInfo\\" + std::string(source);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// The checks are case-sensitive and run in this order, so the first vendor found wins: "NVIDIA
// Corporation" plus "GeForce" gives "NVIDIA" before "AMD" is ever tested. Only "microsoft" is
// matched in any case.
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer) {
  std::string joined(vendor);
  joined += ' ';
  joined += renderer;
  auto has = [&](std::string_view part) { return joined.find(part) != std::string::npos; };
  if (has("NVIDIA")) return "NVIDIA";
  if (has("AMD") || has("ATI") || has("Radeon")) return "AMD";
  if (has("Intel")) return "Intel";
  if (has("Qualcomm")) return "Qualcomm";
  if (Lower(joined).find("microsoft") != std::string::npos) return "Microsoft";
  return "UNKNOWN";
}

// A current-user value that is present but empty does not hide the local-machine one.
std::string GraphicInfoDetector::GetRegString(std::string_view name, std::string_view source) {
  const std::string key = SourceKey(source);
  std::string text = base::RegReadStringAsUser(Hive::kCurrentUser, key, name, "");
  if (text.empty()) text = base::RegReadStringAsUser(Hive::kLocalMachine, key, name, "");
  return text;
}

// A stored zero looks the same as a missing value, so it falls through to the local machine.
std::uint64_t GraphicInfoDetector::GetRegNumber(std::string_view name, std::string_view source) {
  const std::string key = SourceKey(source);
  std::uint64_t value = base::RegReadQwordAsUser(Hive::kCurrentUser, key, name, 0);
  if (value == 0) value = base::RegReadQwordAsUser(Hive::kLocalMachine, key, name, 0);
  return value;
}

void GraphicInfoDetector::LoadOpenglInfo() {
  opengl_vendor = GetRegString("OpenglVendor", kOpenglSource);
  opengl_renderer = GetRegString("OpenglRenderer", kOpenglSource);
  opengl_version = GetRegString("OpenglVersion", kOpenglSource);
  opengl_major_version = static_cast<std::int32_t>(GetRegNumber("OpenglMajorVersion", kOpenglSource));
  opengl_minor_version = static_cast<std::int32_t>(GetRegNumber("OpenglMinorVersion", kOpenglSource));
  vendor_word = ClassifyGpuVendor(opengl_vendor, opengl_renderer);
}

void GraphicInfoDetector::LoadCardInfo() {
  driver_version = GetRegString("OpenglDriverVersion", kCardSource);
  driver_publish_date = GetRegString("OpenglDriverPublishDate", kCardSource);
  second_vendor = GetRegString("SecondGCVendor", kCardSource);
  second_renderer = GetRegString("SecondGCRenderer", kCardSource);
  second_driver_version = GetRegString("SecondGCDriverVersion", kCardSource);
  second_driver_publish_date = GetRegString("SecondGCDriverPublishDate", kCardSource);
  const std::uint64_t count = GetRegNumber("GraphicCardCount", kCardSource);
  // Kept as the signed number the getters report; an absurd stored count cannot turn negative.
  graphics_card_count = count > 1 ? static_cast<std::int32_t>(std::min<std::uint64_t>(count, INT32_MAX)) : 1;
}

GraphicInfoDetector GraphicInfoDetector::LoadFromRegistry() {
  GraphicInfoDetector detector;
  detector.LoadOpenglInfo();
  detector.LoadCardInfo();
  return detector;
}

// The static is set up once even when several threads call at the same time, so the registry is
// read only on the first call.
GraphicInfoDetector& GraphicInfoDetector::GetInstance() {
  // Never destroyed: detached threads may still read it while the process exits.
  static GraphicInfoDetector* instance = new GraphicInfoDetector(LoadFromRegistry());
  return *instance;
}

}  // namespace sysinfo
