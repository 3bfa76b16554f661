// Running programs of the build as another user. A build tree inside a directory that
// only its owner may enter (a checkout in a home directory of mode 0700, as root's is) is
// out of that user's reach, so the programs are run from a copy that every user can reach.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tuskel {
namespace test {

// While it lives, the build's artifacts (BinPath, CollectorLibrary, SimRuntimeLibrary,
// StandInDir, DemoKernels, and CollectorEnv and the other environments made of them) are
// copies in the build's own layout, in a temporary directory that every user may enter:
// the programs another user runs (the command, the driver, the demo), the libraries they
// load and the device binaries they read. Only one lives at a time.
class OtherUser {
 public:
  explicit OtherUser(uid_t uid);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Why no program can run as the user here (this process is not root, or setpriv is
  // missing), for the test's skip message; "" when one can, and then the copy is made.
  const std::string& unavailable() const { return unavailable_; }
  // The argv prefix that runs a program as the user, with the gid of the same number and
  // no supplementary group: for Run, or as DriverOptions::launcher.
  std::vector<std::string> Launcher() const;

 private:
  uid_t uid_;
  std::string unavailable_;
  TempDir copy_;
};

}  // namespace test
}  // namespace tuskel
