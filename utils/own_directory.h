// A data directory must be the user's own: a directory owned by the effective user that
// no one else (neither its group nor others) can write into, so that no other user can
// plant files in it, replace the results or point the writes elsewhere. A symbolic link
// as its last component is followed only when the link itself is the user's own, since
// whoever owns a link can point it anywhere.
#pragma once

#include <string>

namespace tuskel {
namespace utils {

// Empty when path names such a directory; otherwise one sentence that names the path (for
// a link, the link or its target at fault), its owner and mode and the reason, such as
// "refusing data directory /srv/run (owner uid 1001, mode 0755): it is not owned by you
// (uid 1000)".
std::string OwnDirectoryProblem(const std::string& path);

}  // namespace utils
}  // namespace tuskel
