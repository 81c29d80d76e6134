/*
 * Reads the first 28 bytes of the hive file and assembles bytes 24 to 27 big-endian; a missing or
 * shorter file fails the read and gives 0.
 */
#include "tests/support/registry_commits.h"

#include <fstream>

namespace testing_support {

uint32_t HiveCommits(platform::registry::Hive hive) {
  std::ifstream in(platform::registry::HiveFile(hive), std::ios::binary);
  unsigned char header[28] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in) return 0;
  return (uint32_t{header[24]} << 24) | (uint32_t{header[25]} << 16) | (uint32_t{header[26]} << 8) | header[27];
}

}  // namespace testing_support
