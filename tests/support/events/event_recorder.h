// Records every event the lower layers send to the event sink (base::SetEventSink) while it
// lives, for assertions on event codes and parameters. Events may arrive on any thread; one
// recorder at a time. RecordingSink (recording_sink.h) also catches what the reporter would hand
// to the analytics client.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/report/event_sink.h"

namespace testing_support {

class EventRecorder {
 public:
  struct Event {
    std::string code;
    base::EventParams params;
  };

  EventRecorder() {
    base::SetEventSink([this](const std::string& code, const base::EventParams& params) { Record(code, params); });
  }
  ~EventRecorder() { base::SetEventSink({}); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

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

 protected:
  void Record(const std::string& code, const base::EventParams& params) {
    std::lock_guard lock(mutex_);
    events_.push_back({code, params});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace testing_support
