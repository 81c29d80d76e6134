// The analytics transport (event store and uploads), as far as the installer's shut-down uses it.
#pragma once

class TransportMgr {
 public:
  static TransportMgr& Instance();
  // Stops the transport, waiting up to its stop time-out for pending uploads. Nothing runs yet.
  void Stop();
};
