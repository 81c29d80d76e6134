/*
 * Supplies facts about the own process: a random version-4 GUID text, the executable's file name
 * read from /proc/self/exe, and the system time in microseconds.
 */
#include "base/ipc/process_facts.h"

#include <sys/random.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <random>

namespace ipc {

std::string NewGuidText() {
  unsigned char b[16] = {};
  // A short or failed getrandom falls back to random_device for all 16 bytes.
  if (getrandom(b, sizeof(b), 0) != static_cast<ssize_t>(sizeof(b))) {
    std::random_device rd;
    for (unsigned char& c : b) c = static_cast<unsigned char>(rd());
  }
  // Forces the version nibble to 4 and the variant bits to 10: 0xAB at b[6] becomes 0x4B, and 0xFF
  // at b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

std::string OwnExecutableName() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.filename().string();
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace ipc
