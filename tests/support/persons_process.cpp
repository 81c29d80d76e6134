/*
 * Points the person module at the tests' own program and starts it, then succeeds only if routing
 * into the person's space goes through that process; on either failure the reason goes to
 * `failure` when one is given.
 */
#include "tests/support/persons_process.h"

#include "platform/person/person.h"
#include "tests/support/sandbox.h"

namespace testing_support {

bool StartTestPersonsProcess(std::string* failure) {
  namespace person = platform::person;
  std::string why;
  person::SetProgramForTest(BinPath("kestrim-test-person"));
  if (!person::Start(&why)) {
    if (failure != nullptr) *failure = why;
    return false;
  }
  if (person::RouteToPersonsSpace() == person::Route::kPerson) return true;
  if (failure != nullptr) *failure = "the person's process runs, but the route does not go through it";
  return false;
}

}  // namespace testing_support
