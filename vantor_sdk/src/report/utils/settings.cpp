#include "vantor_sdk/src/report/utils/settings.h"

#include <charconv>

#include "platform/settings.h"

namespace Vantor::utils {
namespace {

constexpr char kCollectorHost[] = "collector.vantor.quorvix.com";
constexpr uint16_t kCollectorPort = 8081;

// A key whose private half was discarded when it was made, so uploads under the built-in
// default can be read by nobody: a deployment sets its collector's key
// (KESTRIM_UPLOAD_PUBLIC_KEY).
constexpr char kUploadPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCivK40N6/OZOmJKsNvIhIeCGzU\n"
    "hjDPWMqIQFJ16PEuZ6XLwJWl7acOjLF8+47vB2fUmU3sYmUpoUCBscBKbPJEpH5D\n"
    "ENTkvJcN2eyiHR0Q1HAUJhDirY72OWWcg8B+UIc398Ah4vsmnQh6Mqgj8uAQGLWB\n"
    "nvB4utxEpc9bzplVkwIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr char kDefaultSessionKey[] = "e72debb77bb68d34";

// The default session key wrapped under the built-in public key.
constexpr char kDefaultWrappedSessionKey[] =
    "G0uCrsqA0I+gDDAHqb79z0rZ3C02rTGwVC+HSzTEyS6t2YDDMHrFDkFXSgf+9TOu0TGbQwORupx6glhc8bd9hX854bd5"
    "wexCNcu/UWCYokSxEh5vR0C/WKZE8tvKwgD+C3pjvqz934KpBtmqp2Brew9q2jNasWBNB30xdYg/Vmg=";

}  // namespace

std::string CollectorHost() { return platform::Setting("COLLECTOR_HOST", kCollectorHost); }

uint16_t CollectorPort() {
  const std::string text = platform::Setting("COLLECTOR_PORT", "8081");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return kCollectorPort;
  return static_cast<uint16_t>(value);
}

std::string UploadPublicKey() { return platform::Setting("UPLOAD_PUBLIC_KEY", kUploadPublicKey); }
std::string DefaultSessionKey() { return platform::Setting("DEFAULT_SESSION_KEY", kDefaultSessionKey); }
std::string DefaultWrappedSessionKey() {
  return platform::Setting("DEFAULT_WRAPPED_SESSION_KEY", kDefaultWrappedSessionKey);
}

}  // namespace Vantor::utils
