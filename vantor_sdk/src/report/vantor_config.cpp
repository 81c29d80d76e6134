#include "vantor_sdk/src/report/vantor_config.h"

namespace Vantor {
namespace {
// Namespace scope (constant-initialised), so it outlives every function-local singleton.
VantorConfig g_config;
VantorConfig& Storage() { return g_config; }
}  // namespace

const VantorConfig& ConfigInForce() { return Storage(); }
void SetConfigInForce(const VantorConfig& config) { Storage() = config; }

}  // namespace Vantor
