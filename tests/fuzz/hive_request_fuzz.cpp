// The user hive's records on untrusted bytes: the request decoder (the person's process reads
// what root sent) and the answer decoder (root reads what the person's process sent). The first
// byte picks the operation and the second the status an answer is read with; a request that
// decodes is encoded again and must decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/hive_request.h"

namespace wire = platform::registry::wire;
namespace reg = platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto op = static_cast<wire::Op>(1 + data[0] % 10);
  const long statuses[] = {reg::kSuccess, reg::kFileNotFound, reg::kNoMoreItems, reg::kMoreData, 38};
  (void)wire::DecodeAnswer(op, statuses[data[1] % 5], rest);

  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  const std::optional<wire::Request> request = wire::DecodeRequest(whole);
  if (!request) return 0;
  const std::optional<std::string> again = wire::EncodeRequest(*request);
  if (!again || *again != whole) std::abort();
  return 0;
}
