// The data directory: making it when it is missing, and judging whether it is the user's
// own, so that nobody else can read, remove, replace or plant the collector's files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tuskel {
namespace utils {

// Makes the data directory, one level, with mode 0700, unless a directory stands at the
// path already (links followed). When it cannot be made: the line "File creation has
// failed: <errno>: <text>" on standard error, a WARNING, and false.
bool MakeDataDirectory(const std::string& data_path);

struct DataDirectoryCheck {
  enum class Result {
    kUsable,       // the user's own directory that nobody else may write to
    kRefused,      // anything else that stands there; the fields below say what and why
    kUnavailable,  // nothing to judge: the path cannot be looked at; `error` says why
  };
  Result result = Result::kUnavailable;
  int error = 0;
  // What was looked at last: the data path itself or, through links, their target.
  std::string looked_at;
  bool through_link = false;  // looked_at is a link's target
  bool link_refused = false;  // a symbolic link itself is at fault
  // looked_at is a directory or a link on the way to the data directory, at fault because
  // someone else could swap what lies beyond it
  bool on_the_way = false;
  unsigned owner = 0;
  unsigned mode = 0;
  std::string reason;  // "it is not owned by user 1000", "others can write to it", ...
  // What the user can run to have it accepted ("chmod go-w <path>", "chmod +t <path>"),
  // or empty when only another data directory will do.
  std::string remedy;
  // The collector's WARNING text: "Data directory <path> (<what>owner <uid>, mode
  // <octal>) is not used: <reason>"
  std::string refusal;
  // When usable: the directory as an absolute path without links, "." or "..", resolved
  // at the check. Nobody but the user and root can make this path lead elsewhere, so it
  // names the checked directory for the rest of the process, whatever becomes of the
  // current directory or the links the data path went through.
  std::string resolved;
};

// The bits among `which` (kWriteBits, kSearchBits) of mode that let someone besides the
// owner in: the others', and the group's unless the group is the owner's private one
// (the same number as the owner).
constexpr mode_t kWriteBits = 0222;
constexpr mode_t kSearchBits = 0111;
mode_t ForeignBits(mode_t mode, uid_t owner, gid_t group, mode_t which);

// Whether a file (as fstat describes it) in the directory holds only what the effective
// user's processes wrote: the user owns it, and nobody else may write to it or nobody
// else may enter the directory. (Under a file-creation mask of 000 every file is
// writable by all, yet in a directory of the user's alone nobody else reaches it.)
// Otherwise *reason says why not.
bool IsUsersOwnFile(const struct stat& file, const std::string& directory, std::string* reason);

// Judges the directory at the path (trailing slashes aside) for the effective user: it
// must be a directory that the user owns and that neither others nor a group other than
// the user's own may write to. A group of the same number as its owner counts as the
// owner's own (the user private group, under which users get a file-creation mask of
// 002). A symbolic link there counts only when the user owns the link itself; its target
// is then judged the same way. Every directory and link on the way to it (the current
// directory's way too, for a relative path) must be the user's or root's, and such a
// directory that others may write into must be sticky, as /tmp is: whoever could rename
// what lies in it could put another directory in the data directory's place after the
// check. A relative path is taken from the current directory at the moment of the check.
// The one rule for the collector and for tuskel record.
DataDirectoryCheck CheckDataDirectory(const std::string& data_path);

}  // namespace utils
}  // namespace tuskel
