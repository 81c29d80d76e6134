// Records every event reported while it lives, for assertions on event codes and parameters:
// what the lower layers send to the event sink and what the reporter would hand to the
// analytics client.
#pragma once

#include <string>

#include "report/reporter.h"
#include "tests/support/events/event_recorder.h"

namespace testing_support {

class RecordingSink : public EventRecorder {
 public:
  RecordingSink() {
    kestrim_report::Reporter::Instance().SetDelivery(
        [this](const std::string& code, const base::EventParams& params) { Record(code, params); });
  }
  ~RecordingSink() { kestrim_report::Reporter::Instance().SetDelivery({}); }
};

}  // namespace testing_support
