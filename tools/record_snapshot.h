// What the data directory holds before the program starts, so that `tuskel record`
// tells what this run wrote, not what an earlier run or another process left there.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// A file as it was: its inode and modification time. The collector replaces a file by
// renaming a new one over it, which gives the name a new inode; a file written in place
// gets a new modification time.
struct FileStamp {
  ino_t inode = 0;
  timespec modified = {};
};

// Every entry of the directory by name; empty when the directory cannot be read.
using DirectorySnapshot = std::map<std::string, FileStamp>;

DirectorySnapshot SnapshotDirectory(const std::string& dir);

// The regular files of the directory that are new since the snapshot, or whose inode or
// modification time changed, sorted by name. False with the reason in *error.
bool FilesWrittenSince(const std::string& dir, const DirectorySnapshot& before,
                       std::vector<std::string>* names, std::string* error);

}  // namespace cli
}  // namespace tuskel
