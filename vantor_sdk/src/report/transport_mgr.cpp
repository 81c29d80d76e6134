/*
 * Gives the installer one process-wide transport manager whose Stop does nothing.
 */
#include "vantor_sdk/src/report/transport_mgr.h"

TransportMgr& TransportMgr::Instance() {
  static TransportMgr instance;
  return instance;
}

void TransportMgr::Stop() {}
