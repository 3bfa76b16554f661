/*
 * Finds out what changed in a directory by comparing two listings. SnapshotDirectory stores a
 * stamp for each entry before the run, and FilesWrittenSince lists the directory again and keeps
 * the regular files whose stamp is new or different. Both walk the directory through ForEachEntry
 * and differ only in the callback they pass.
 */
#include "tools/record_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace tuskel {
namespace cli {
namespace {

// Calls visit with every entry's name and lstat result; entries that vanish in between are
// left out. False with the reason in *error when the directory cannot be read.
bool ForEachEntry(const std::string& dir,
                  const std::function<void(const std::string&, const struct stat&)>& visit,
                  std::string* error) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  const int fd = dirfd(stream);
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared before each call because fstatat or visit may have left a value in it.
  errno = 0;
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    struct stat st;
    if (name != "." && name != ".." && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      visit(name, st);
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  closedir(stream);
  if (read_error != 0) {
    *error = std::strerror(read_error);
    return false;
  }
  return true;
}

FileStamp StampOf(const struct stat& st) {
  FileStamp stamp;
  stamp.inode = st.st_ino;
  stamp.modified = st.st_mtim;
  return stamp;
}

// Nanoseconds count too, so a rewrite within the same second is noticed where the file system
// records them.
bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

}  // namespace

DirectorySnapshot SnapshotDirectory(const std::string& dir) {
  DirectorySnapshot snapshot;
  // A directory that cannot be read gives an empty snapshot, so every regular file found later
  // counts as new.
  std::string ignored;
  ForEachEntry(
      dir, [&](const std::string& name, const struct stat& st) { snapshot[name] = StampOf(st); },
      &ignored);
  return snapshot;
}

bool FilesWrittenSince(const std::string& dir, const DirectorySnapshot& before,
                       std::vector<std::string>* names, std::string* error) {
  names->clear();
  const bool listed = ForEachEntry(
      dir,
      [&](const std::string& name, const struct stat& st) {
        if (!S_ISREG(st.st_mode)) return;
        auto it = before.find(name);
        if (it == before.end() || !SameStamp(it->second, StampOf(st))) names->push_back(name);
      },
      error);
  std::sort(names->begin(), names->end());
  return listed;
}

}  // namespace cli
}  // namespace tuskel
