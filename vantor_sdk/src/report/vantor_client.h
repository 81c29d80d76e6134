// The analytics kit's front door: static members only, exported by name from the executable.
//
// InitSDK fixes the configuration and starts the transport manager; set_common_params and
// set_common_param_getters give the values that go with every event; Report prepares one event
// (PrepareParams), turns it into a request and queues it with the transport manager, which
// stores, uploads and retries it. The configuration, the common parameters and the getters are
// written during start-up, before any report, and read without a lock afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "vantor_sdk/src/report/vantor_config.h"

#define VANTOR_EXPORT __attribute__((visibility("default")))

class VANTOR_EXPORT VantorClient {
 public:
  using ParamGetters = std::map<std::string, std::function<std::string()>>;

  static void InitSDK(const VantorConfig& config);
  // Stops the transport manager (bounded by the stop time-out).
  static void UninitSDK();
  // Merges the values (UTF-8 checked) into the common parameters; adds "A3" when missing.
  static void set_common_params(const std::map<std::string, std::string>& params);
  // Replaces the getters; every getter must be callable.
  static void set_common_param_getters(const ParamGetters& getters);
  // Reports one event; callable from any thread; never fails towards the caller.
  static void Report(const std::string& event_code, const std::map<std::string, std::string>& params,
                     Vantor::RequestPriority priority);

  static const VantorConfig& config();
  static const std::map<std::string, std::string>& common_params();
  static const ParamGetters& common_param_getters();

  // The process-wide device identifier: the machine id as 32 lower-case hexadecimal
  // characters, computed once on first use. Callable from any thread, before the kit starts.
  static const std::string& VantorDeviceId();

  // The app key that debug mode puts in place of the caller's.
  static constexpr const char* kDebugAppKey = "QXWHTRMKNPA58273";

 protected:
  // The final parameter map of one report.
  static std::map<std::string, std::string> PrepareParams(const std::string& event_code,
                                                          const std::map<std::string, std::string>& params,
                                                          long long event_time);
};
