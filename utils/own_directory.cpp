/*
 * Decides whether a data directory may be used, starting at the given path and following symbolic
 * links until something other than a link is reached. Each round examines the current path with
 * lstat, and a link found there must belong to the effective user before its target is read. An
 * empty string is the only approval; every other return is a finished message for the user.
 */
#include "utils/own_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tuskel {
namespace utils {
namespace {

// Links followed at most, as the system's own path resolution allows.
constexpr int kMaxLinks = 40;

std::string ModeText(mode_t mode) {
  // The mask drops the file type bits, so four octal digits and the NUL fit.
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Refusal(const std::string& shown, const std::string& what, const std::string& reason) {
  return "refusing data directory " + shown + " (" + what + "): " + reason;
}

std::string NotYours(uid_t me) { return "not owned by you (uid " + std::to_string(me) + ")"; }

// The size check keeps the root: "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A link's target as a path from where the link was reached.
std::string Resolve(const std::string& link, const std::string& target) {
  // A relative target counts from the link's own directory: link "/srv/run" with target "data"
  // gives "/srv/data".
  if (!target.empty() && target[0] == '/') return target;
  const std::string::size_type slash = link.rfind('/');
  if (slash == std::string::npos) return target;
  return link.substr(0, slash + 1) + target;
}

}  // namespace

std::string OwnDirectoryProblem(const std::string& path) {
  const uid_t me = geteuid();
  // A trailing slash would make lstat follow a link in the last component.
  const std::string given = WithoutTrailingSlashes(path);
  std::string current = given;
  std::string shown = given;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0) {
      return "cannot examine data directory " + shown + ": " + std::strerror(errno);
    }
    const std::string owner = "owner uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me)
        return Refusal(shown, "a symbolic link, " + owner, "the link is " + NotYours(me));
      // links counts those already followed, so a 41st link ends as ELOOP; this also ends a cycle
      // of links.
      if (links == kMaxLinks)
        return "cannot examine data directory " + shown + ": " + std::strerror(ELOOP);
      // readlink neither adds a NUL nor reports a cut target. The spare 256 bytes leave a gap
      // after a complete target, so a full buffer means that some of it may be missing.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      const ssize_t length = readlink(current.c_str(), target.data(), target.size());
      if (length < 0) {
        return "cannot examine data directory " + shown + ": " + std::strerror(errno);
      }
      if (static_cast<size_t>(length) == target.size()) {  // the link grew since lstat
        return "cannot examine data directory " + shown + ": the link changed while read";
      }
      target.resize(static_cast<size_t>(length));
      current = Resolve(current, target);
      shown = given + " -> " + current;
      continue;
    }
    const std::string what = owner + ", mode " + ModeText(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return Refusal(shown, what, "it is not a directory");
    if (st.st_uid != me) return Refusal(shown, what, "it is " + NotYours(me));
    // Either write bit is enough to refuse: 0775 fails on the group's, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Refusal(shown, what, "its group or others can write into it");
    }
    return "";
  }
}

}  // namespace utils
}  // namespace tuskel
