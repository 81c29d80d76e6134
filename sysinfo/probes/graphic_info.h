// The machine's graphics facts as the product's other programs stored them: the OpenGL vendor,
// renderer and version of the main card (source "KestrimAssistant.exe"), its driver version
// and date, the second card's facts and the card count (source "dxdiag.exe"). The installer
// measures none of them and writes none: it reads them once per process from the product's
// "Env\GraphicInfo\<source>" keys, the user hive first, then the machine hive.
//
// GetInstance builds the record on first use (callers racing for it wait for the first); the
// fields never change afterwards, so any thread may read them without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sysinfo {

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN" for a vendor and a renderer
// text (tested in that order on the two joined by a blank; "Microsoft" in any letter case).
std::string ClassifyGpuVendor(std::string_view vendor, std::string_view renderer);

class GraphicInfoDetector {
 public:
  static GraphicInfoDetector& GetInstance();

  // A record loaded now from the registry (tests; the process-wide one is GetInstance).
  static GraphicInfoDetector LoadFromRegistry();

  // The text of a value of a source: the user hive's, else the machine hive's; "" when absent.
  static std::string GetRegString(std::string_view name, std::string_view source);
  // The number: the user hive's, else (when that reads 0) the machine hive's; 0 when absent.
  static std::uint64_t GetRegNumber(std::string_view name, std::string_view source);

  // The analytics start-up probe asks for the OpenGL facts; they come from the registry alone,
  // so nothing is gathered here.
  void FetchOpenglInfo() {}
  // The record is complete from its construction: returns at once.
  void WaitForOpenglInfo() {}

  std::int32_t opengl_major_version = 0;
  std::int32_t opengl_minor_version = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version = "0.0.0";  // the stored text (maybe empty) once loaded
  std::string vendor_word = "UNKNOWN";
  std::string driver_version;
  std::string driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  std::int32_t graphics_card_count = 1;  // never below 1

 private:
  GraphicInfoDetector() = default;
  void LoadOpenglInfo();
  void LoadCardInfo();
};

}  // namespace sysinfo
