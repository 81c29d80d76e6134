// Where the installer's lower layers send analytics events ("cgi_monitor", "env_status", ...).
// The event reporter above installs itself as the sink at start-up; until then, and in
// processes without one, events are dropped. Fire and forget: nothing returns or blocks.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace base {

// The installer's analytics app key (the device-id library is initialised with it as well).
inline constexpr const char* kAnalyticsAppKey = "7QKR2TXH8BLYE4PD";

using EventParams = std::map<std::string, std::string>;
using EventSink = std::function<void(const std::string& code, const EventParams& params)>;

// Installs (or, with an empty function, removes) the process's event sink.
void SetEventSink(EventSink sink);

// Hands one event to the sink; callable from any thread.
void ReportEvent(const std::string& code, const EventParams& params);

}  // namespace base
