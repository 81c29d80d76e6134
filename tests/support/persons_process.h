// The person's process of a test: the tests' own program ("kestrim-test-person", which serves
// as the real one does) started as root's run starts the real one, so that this process reaches
// the person's space only through it.
#pragma once

#include <string>

namespace testing_support {

// Starts it for this process; true once it runs and every request into the person's space goes
// through it, else false with `failure` (when given) saying why.
bool StartTestPersonsProcess(std::string* failure = nullptr);

}  // namespace testing_support
