// Process-wide set-up shared by both HTTP clients.
//
// InitHttp runs once, before main, in every program that makes requests (and again harmlessly
// from each request): the log that is told once why libcurl cannot be used, if it cannot
// (kits/curl loads libcurl itself); the user's proxy settings, taken from the proxy environment
// variables for the second client; then "http_proxy" and "https_proxy" are
// removed from the environment, and SIGPIPE is ignored (a peer that closes a TLS connection must
// not end the process). Requests never take a proxy from the environment themselves.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace base {

void InitHttp();

// The user's proxy settings as they were at start-up: the second client's fall-back route.
struct UserProxySettings {
  std::string http_proxy;   // for http URLs ("host:port" or a URL)
  std::string https_proxy;  // for https URLs
  std::string bypass;       // no_proxy list
};
UserProxySettings UserProxy();
// Replaces them (tests; a deployment that knows better).
void SetUserProxy(UserProxySettings settings);

// Time-outs of every transfer: the time to connect, and the time without any byte moving after
// which a transfer is given up. Each client has its own built-in values; tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds stalled{0};
};
void OverrideTransferLimits(std::optional<TransferLimits> limits);
std::optional<TransferLimits> TransferLimitsOverride();

}  // namespace base
