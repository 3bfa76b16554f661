#include "utils/data_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "collector/log.h"

namespace tuskel {
namespace utils {
namespace {

// Links followed from the data path before the check gives up, as the kernel does.
constexpr int kMaxLinks = 40;

std::string Refusal(const std::string& data_path, const std::string& what, const struct stat& info,
                    const std::string& reason) {
  char owner_and_mode[64];
  snprintf(owner_and_mode, sizeof(owner_and_mode), "owner %u, mode %04o",
           static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
  return "Data directory " + data_path + " (" + what + owner_and_mode + ") is not used: " + reason;
}

// The target of the link at path, as a path that can be looked at from here.
bool LinkTarget(const std::string& path, std::string* target) {
  char text[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), text, sizeof(text));
  if (n <= 0) {
    if (n == 0) errno = ENOENT;
    return false;
  }
  if (static_cast<size_t>(n) >= sizeof(text)) {
    errno = ENAMETOOLONG;
    return false;
  }
  target->assign(text, static_cast<size_t>(n));
  const std::string::size_type slash = path.rfind('/');
  if ((*target)[0] != '/' && slash != std::string::npos) {
    *target = path.substr(0, slash + 1) + *target;
  }
  return true;
}

}  // namespace

bool MakeDataDirectory(const std::string& data_path) {
  struct stat info {};
  if (stat(data_path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
  } else if (errno != ENOENT && errno != ENOTDIR) {
    LOG_WARNING("Cannot query data directory %s: %s\n", data_path.c_str(), strerror(errno));
    return false;
  }
  LOG_DEBUG("Data directory for the binary does not exist\n");
  // The user's alone from the start: the file-creation mask may leave others more.
  if (mkdir(data_path.c_str(), 0700) == 0) {
    LOG_DEBUG("Data directory for the binary was created in %s\n", data_path.c_str());
    return true;
  }
  int error = errno;
  // Another thread made it a moment ago.
  if (error == EEXIST && stat(data_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  // Standard output is the application's own.
  {
    const tuskel::log::PipeSignalHeld held;
    fprintf(stderr, "File creation has failed: %d: %s\n", error, strerror(error));
  }
  LOG_WARNING("Failed to create data directory %s: %s\n", data_path.c_str(), strerror(error));
  return false;
}

DataDirectoryCheck CheckDataDirectory(const std::string& data_path) {
  using Result = DataDirectoryCheck::Result;
  DataDirectoryCheck check;
  const uid_t user = geteuid();
  const std::string user_text = std::to_string(user);
  // A trailing slash would make the system follow a link in the last component.
  std::string path = data_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string shown = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    check.looked_at = path;
    check.through_link = links > 0;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      check.error = errno;
      return check;
    }
    check.owner = static_cast<unsigned>(info.st_uid);
    check.mode = static_cast<unsigned>(info.st_mode & 07777);
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != user) {
        check.result = Result::kRefused;
        check.link_refused = true;
        check.reason = "the link is not owned by user " + user_text;
        check.refusal = Refusal(shown, "symbolic link, ", info, check.reason);
        return check;
      }
      std::string target;
      if (!LinkTarget(path, &target)) {
        check.error = errno;
        return check;
      }
      path = target;
      continue;
    }
    const std::string what = links == 0 ? "" : "link target " + path + ", ";
    if (!S_ISDIR(info.st_mode)) {
      check.reason = "it is not a directory";
    } else if (info.st_uid != user) {
      check.reason = "it is not owned by user " + user_text;
    } else if ((info.st_mode & S_IWOTH) != 0) {
      check.reason = "others can write to it";
    } else if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != info.st_uid) {
      check.reason = "its group " + std::to_string(info.st_gid) + " can write to it";
    }
    if (check.reason.empty()) {
      check.result = Result::kUsable;
    } else {
      check.result = Result::kRefused;
      check.refusal = Refusal(shown, what, info, check.reason);
    }
    return check;
  }
  check.error = ELOOP;
  return check;
}

}  // namespace utils
}  // namespace tuskel
