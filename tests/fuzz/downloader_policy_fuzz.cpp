// The downloader-policy reply that decides a self-update: read, or refused with an exception;
// only "need_update" 1 asks for an update.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "installer/services/downloader_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)self_update::ReadPolicyReply(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    // The self-update logs it and starts nothing.
  }
  return 0;
}
