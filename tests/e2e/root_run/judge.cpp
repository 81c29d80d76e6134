#include "tests/e2e/root_run/judge.h"

#include <map>
#include <sstream>

#include "tests/e2e/root_run/syscall_record.h"

namespace root_run {

std::string Program::Line() const { return "uid " + std::to_string(uid) + ' ' + path + " (" + name + ')'; }

std::string Judgement::Text() const {
  std::ostringstream out;
  out << "offences (count, call, path, why): " << offences.size() << '\n';
  for (const std::string& offence : offences) out << "  " << offence << '\n';
  out << "programs started (uid, path, argv[0]): " << programs.size() << '\n';
  for (const Program& program : programs) out << "  " << program.Line() << '\n';
  return out.str();
}

Judgement Judge(std::string_view record, const User& user, const Rules& /*rules*/) {
  struct Offence {
    int count = 0;
    std::string why;
  };
  std::map<std::pair<std::string, std::string>, Offence> offences;
  for (const PathCall& call : RootPathCalls(record)) {
    if (auto why = StepTheUserCanChange(call.path, user)) {
      Offence& offence = offences[{call.path, call.call}];
      ++offence.count;
      offence.why = *why;
    }
  }
  Judgement judgement;
  for (const auto& [call, offence] : offences) {
    judgement.offences.push_back(std::to_string(offence.count) + "x " + call.second + ' ' + call.first + "  (" +
                                 offence.why + ')');
  }
  return judgement;
}

std::vector<std::string> RecordArguments(const std::string& record) {
  return {"-f", "-qq", "-y", "-e", "signal=none", "-s", "65536", "--seccomp-bpf", "-e", "trace=" + TracedCalls(),
          "-o", record};
}

}  // namespace root_run
