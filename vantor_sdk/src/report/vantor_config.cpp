#include "vantor_sdk/src/report/vantor_config.h"

namespace Vantor {
namespace {
VantorConfig& Storage() {
  static VantorConfig config;
  return config;
}
}  // namespace

const VantorConfig& ConfigInForce() { return Storage(); }
void SetConfigInForce(const VantorConfig& config) { Storage() = config; }

}  // namespace Vantor
