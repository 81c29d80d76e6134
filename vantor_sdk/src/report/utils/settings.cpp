#include "vantor_sdk/src/report/utils/settings.h"

#include <charconv>

#include "platform/settings.h"

namespace Vantor::utils {
namespace {

constexpr char kCollectorHost[] = "collector.vantor.quorvix.com";
constexpr uint16_t kCollectorPort = 8081;

// The collector's private half never leaves it; tests hold the private half of this default.
constexpr char kUploadPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDVgisU0xGFkgsR6w6JqxyssdGv\n"
    "Yh7JFftaFSNgV6IOni7OJJ2A/mrMpm5NNHXgTRQCjjILJp7QJRddpMPpcQ8d4i5Y\n"
    "P7Hvd96xH+MMdJcat+cjkR41nlC4GQDceEcKxqnyi6bzc/z56qDm4Bo9i5JkycNw\n"
    "t1p13vCLHqdlsKMhywIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

constexpr char kDefaultSessionKey[] = "e72debb77bb68d34";

constexpr char kDefaultWrappedSessionKey[] =
    "cdUjrfNCCNUZVk5XHPNF+y2P3RxkxOwgUDSlXeGEfoQNNbos9RVTng1lqY0yWGg8y1R/WcfZvdnP+Tdrm7OA8obGsyk2"
    "mxyp5PlRFFoMtCFE5pwTxsW4/PeajdRjNcdkxS0IVSVnE1zwO/Tv8RPfCQBZgqM67vM+gAzCnp6NKwY=";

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
