/*
 * Composes HTTPS service addresses. The host comes from a setting with a built-in default;
 * ServiceUrl chooses it through the debug-mode switch, while ProductionServiceUrl always uses
 * production.
 */
#include "common/data/service_host.h"

#include "base/paths/product_paths.h"
#include "platform/settings.h"

namespace data {

std::string ServiceUrl(std::string_view path) {
  const std::string host = base::ProductPaths::Instance().IsApiDebugMode()
                               ? platform::Setting("API_TEST_HOST", kTestApiHost)
                               : platform::Setting("API_HOST", kProductionApiHost);
  return "https://" + host + std::string(path);
}

std::string ProductionServiceUrl(std::string_view path) {
  return "https://" + platform::Setting("API_HOST", kProductionApiHost) + std::string(path);
}

}  // namespace data
