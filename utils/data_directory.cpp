#include "utils/data_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "collector/log.h"
#include "utils/shell_quote.h"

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

bool OthersMayWrite(const struct stat& info) {
  return ForeignBits(info.st_mode, info.st_uid, info.st_gid, kWriteBits) != 0;
}

std::string ModeChange(mode_t bits, const std::string& path) {
  std::string who;
  if ((bits & S_IWGRP) != 0) who += 'g';
  if ((bits & S_IWOTH) != 0) who += 'o';
  return "chmod " + who + "-w " + ShellWordToCopy(path);
}

enum class Way { kTrusted, kRefused, kUnavailable };

// Whether nobody but the user and root can change where the path leads: every directory
// on the way to it, the path's own last component included, and every link followed there
// is theirs, and such a directory that others may write into has the sticky bit, so that
// what the user owns in it stays where it is. Whoever owns a directory on the way, or may
// write into it, could otherwise swap the data directory for another after the check.
// On a refusal, what was at fault is in *check; otherwise errno says why not known.
Way CheckWay(const std::string& path, uid_t user, int* links, DataDirectoryCheck* check) {
  const std::string user_text = std::to_string(user);
  std::string prefix = path[0] == '/' ? "/" : "";
  std::string::size_type at = 0;
  while (true) {
    const std::string::size_type slash = path.find('/', at);
    const std::string component =
        path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (!component.empty() && component != ".") {
      if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
      prefix += component;
      struct stat info {};
      if (lstat(prefix.c_str(), &info) != 0) return Way::kUnavailable;
      check->looked_at = prefix;
      check->owner = static_cast<unsigned>(info.st_uid);
      check->mode = static_cast<unsigned>(info.st_mode & 07777);
      const bool trusted_owner = info.st_uid == user || info.st_uid == 0;
      if (S_ISLNK(info.st_mode)) {
        if (!trusted_owner) {
          check->link_refused = true;
          check->reason = "the link is not owned by user " + user_text + " or root";
          return Way::kRefused;
        }
        if (++*links > kMaxLinks) {
          errno = ELOOP;
          return Way::kUnavailable;
        }
        std::string target;
        if (!LinkTarget(prefix, &target)) return Way::kUnavailable;
        const Way way = CheckWay(target, user, links, check);
        if (way != Way::kTrusted) return way;
      } else if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return Way::kUnavailable;
      } else if (!trusted_owner) {
        check->reason = "it is not owned by user " + user_text + " or root";
        return Way::kRefused;
      } else if (OthersMayWrite(info) && (info.st_mode & S_ISVTX) == 0) {
        check->reason = (info.st_mode & S_IWOTH) != 0
                            ? "others can write to it and it is not sticky"
                            : "its group " + std::to_string(info.st_gid) +
                                  " can write to it and it is not sticky";
        // Sticky, others keep writing into it but can no longer rename what is not theirs.
        if (info.st_uid == user) check->remedy = "chmod +t " + ShellWordToCopy(prefix);
        return Way::kRefused;
      }
    }
    if (slash == std::string::npos) return Way::kTrusted;
    at = slash + 1;
  }
}

// The path from the root: a relative one from the current directory, whose own way is
// then part of the path's way. The current directory is read once per check, so the
// whole check and the resolved path are about one and the same directory.
bool Absolute(const std::string& path, std::string* absolute) {
  if (path[0] == '/') {
    *absolute = path;
    return true;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
  *absolute = std::string(cwd) + (cwd[1] == '\0' ? "" : "/") + path;
  return true;
}

// The directory the last component of the absolute path lies in.
std::string WayTo(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

mode_t ForeignBits(mode_t mode, uid_t owner, gid_t group, mode_t which) {
  const mode_t classes = group != owner ? S_IRWXG | S_IRWXO : S_IRWXO;
  return mode & which & classes;
}

bool IsUsersOwnFile(const struct stat& file, const std::string& directory, std::string* reason) {
  const uid_t user = geteuid();
  if (file.st_uid != user) {
    *reason = "it is not owned by user " + std::to_string(user);
    return false;
  }
  const mode_t writers = ForeignBits(file.st_mode, file.st_uid, file.st_gid, kWriteBits);
  if (writers == 0) return true;
  struct stat info {};
  if (lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
      ForeignBits(info.st_mode, info.st_uid, info.st_gid, kSearchBits) == 0) {
    return true;
  }
  *reason = ((writers & S_IWOTH) != 0 ? std::string("others")
                                      : "its group " + std::to_string(file.st_gid)) +
            " can write to it and may enter " + directory;
  return false;
}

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
  std::string shown = data_path;
  while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  if (shown.empty()) {
    check.error = ENOENT;
    return check;
  }
  std::string path;
  if (!Absolute(shown, &path)) {
    check.error = errno;
    return check;
  }
  for (int links = 0; links <= kMaxLinks; ++links) {
    check.through_link = links > 0;
    DataDirectoryCheck on_way;
    int way_links = links;
    const Way verdict = CheckWay(WayTo(path), user, &way_links, &on_way);
    if (verdict == Way::kUnavailable) {
      check.error = errno;
      check.looked_at = path;
      return check;
    }
    if (verdict == Way::kRefused) {
      check.result = Result::kRefused;
      check.on_the_way = true;
      check.link_refused = on_way.link_refused;
      check.looked_at = on_way.looked_at;
      check.owner = on_way.owner;
      check.mode = on_way.mode;
      check.reason = on_way.reason;
      check.remedy = on_way.remedy;
      char owner_and_mode[64];
      snprintf(owner_and_mode, sizeof(owner_and_mode), "owner %u, mode %04o", check.owner,
               check.mode);
      check.refusal = "Data directory " + shown + " (" +
                      (check.link_refused ? "symbolic link " : "directory ") + "on its way " +
                      check.looked_at + ", " + owner_and_mode + ") is not used: " + check.reason;
      return check;
    }
    check.looked_at = path;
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
    if (!check.reason.empty()) {
      check.result = Result::kRefused;
      if (S_ISDIR(info.st_mode) && info.st_uid == user) {
        check.remedy =
            ModeChange(ForeignBits(info.st_mode, info.st_uid, info.st_gid, kWriteBits), path);
      }
      check.refusal = Refusal(shown, what, info, check.reason);
      return check;
    }
    // Every link on the way was followed and judged; what remains is the path itself.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
      check.error = errno;
      return check;
    }
    check.resolved = resolved;
    check.result = Result::kUsable;
    return check;
  }
  check.error = ELOOP;
  return check;
}

}  // namespace utils
}  // namespace tuskel
