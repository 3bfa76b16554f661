#include "tests/support/other_user.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// What programs of the build run and read, relative to the tree: all of bin/ would drag
// the test executables along.
const char* const kArtifacts[] = {"bin/tuskel",
                                  "bin/tuskel-rtdriver",
                                  "bin/tuskel-demo",
                                  "lib/libtuskel_hwcollector.so",
                                  "lib/libtuskel_simrt.so",
                                  "lib/tuskel",
                                  "libexec/tuskel/standins"};

// Copies from into to, every directory searchable and every file readable by all, the
// executable bits kept, whatever this process's file-creation mask.
void CopyForEveryone(const fs::path& from, const fs::path& to) {
  if (fs::is_directory(from)) {
    fs::create_directories(to);
    fs::permissions(to, fs::perms(0755));
    for (const auto& entry : fs::directory_iterator(from)) {
      CopyForEveryone(entry.path(), to / entry.path().filename());
    }
    return;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const bool executable =
      (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none;
  fs::permissions(to, fs::perms(executable ? 0755 : 0644));
}

}  // namespace

OtherUser::OtherUser(uid_t uid) : uid_(uid) {
  if (geteuid() != 0) {
    unavailable_ = "running as another user needs root";
    return;
  }
  if (Run({"sh", "-c", "command -v setpriv"}).exit_code != 0) {
    unavailable_ = "running as another user needs setpriv (util-linux) on PATH";
    return;
  }
  // The parents of a fresh temporary directory let everyone through (as /tmp does);
  // the directory itself is made for its owner alone.
  if (chmod(copy_.path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy_.path());
  for (const char* artifact : kArtifacts) {
    // The directories on the way (bin, libexec/tuskel) open to everyone as well.
    fs::path way = copy_.path();
    for (const fs::path& part : fs::path(artifact).parent_path()) {
      way /= part;
      fs::create_directory(way);
      fs::permissions(way, fs::perms(0755));
    }
    CopyForEveryone(fs::path(BuildDir()) / artifact, fs::path(copy_.path()) / artifact);
  }
  SetArtifactDir(copy_.path());
}

OtherUser::~OtherUser() {
  if (unavailable_.empty()) SetArtifactDir("");
}

std::vector<std::string> OtherUser::Launcher() const {
  const std::string id = std::to_string(uid_);
  return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

}  // namespace test
}  // namespace tuskel
