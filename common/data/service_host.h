// The addresses of the maker's services. The production host is the setting KESTRIM_API_HOST,
// the test-environment host KESTRIM_API_TEST_HOST; the test host is used when the product's
// registry switch "api_debug_mode" is 1. Requests go over HTTPS.
#pragma once

#include <string>
#include <string_view>

namespace data {

inline constexpr char kProductionApiHost[] = "api.rjf.example";
inline constexpr char kTestApiHost[] = "test-api.rjf.example";

// "https://<host><path>"
std::string ServiceUrl(std::string_view path);
// The same on the production host, whatever the switch says (the app-detail service has no
// test environment).
std::string ProductionServiceUrl(std::string_view path);

}  // namespace data
