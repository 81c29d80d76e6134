// Records every event reported while it lives, for assertions on event codes and parameters:
// what the lower layers send to the event sink and what the reporter would hand to the
// analytics client.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/report/event_sink.h"
#include "report/reporter.h"

namespace testing_support {

class RecordingSink {
 public:
  struct Event {
    std::string code;
    base::EventParams params;
  };

  RecordingSink() {
    auto record = [this](const std::string& code, const base::EventParams& params) {
      std::lock_guard lock(mutex_);
      events_.push_back({code, params});
    };
    base::SetEventSink(record);
    kestrim_report::Reporter::Instance().SetDeliveryForTest(record);
  }
  ~RecordingSink() {
    base::SetEventSink({});
    kestrim_report::Reporter::Instance().SetDeliveryForTest({});
  }
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> events(const std::string& code) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace testing_support
